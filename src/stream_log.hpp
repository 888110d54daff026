// The debug line logged for each relayed stream when it ends.
#pragma once

#include <string>

#include "relay.hpp"

namespace tunnel {

// Turns the stream lines on (LogLevel "debug") or off ("info", the default).
// Set once at start-up, before any stream.
void SetStreamLog(bool on);

// A relay's done that logs one line for the stream when the relay ends:
//   stream end service=S target=T to_target=N from_target=N duration=1.234s end=E
// to_target counts the bytes written to the relay's second connection (the
// target's side), from_target those written to its first; E is RelayEndName's.
// A stream of a named client ends the line with " client=NAME".
// Empty while the lines are off, so that relays then carry nothing for them.
RelayDone StreamEndLog(std::string service, std::string target, std::string client = {});

}  // namespace tunnel
