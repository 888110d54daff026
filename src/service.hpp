// Telling the service manager what the process is doing (systemd's notify
// protocol). Every call does nothing when the process does not run under a
// service manager that asked for it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tunnel {

// Sends one state line, such as "READY=1" or "STOPPING=1".
void NotifyService(std::string_view state);

// Readiness: the mode says how many listeners it starts, each reports when it
// listens, and "READY=1" goes out once all of them do (at once for none).
void ExpectListeners(size_t count);
// Called before the line that says the listener listens: whoever reads that
// line may ask /healthz at once.
void ListenerUp();
// A listener stopped accepting for good.
void ListenerDown();
// Every expected listener listens, and none has stopped.
bool ListenersUp();

}  // namespace tunnel
