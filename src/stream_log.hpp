// The debug line logged for each relayed stream when it ends.
#pragma once

#include <string>

#include "relay.hpp"

namespace tunnel {

// Turns the stream lines on (LogLevel "debug") or off ("info", the default).
// Set once at start-up, before any stream.
void SetStreamLog(bool on);

// A relay's done that logs one line for the stream when the relay ends, on
// the first connection's side of service and the second's of target:
//   stream end service=S target=T to_target=N from_target=N duration=1.234s end=E
// with E as RelayEndName gives it. Empty while the lines are off, so that
// relays then carry nothing for them.
RelayDone StreamEndLog(std::string service, std::string target);

}  // namespace tunnel
