// The graceful stop of the process: no new connections, no new streams, and
// the open ones given time to finish.
#pragma once

#include <chrono>
#include <memory>

#include "vorl/session.hpp"

namespace tunnel {

// Remembers a session that accepts streams, to tell it to take no more when
// the process stops. False once the process stops: the session is not
// remembered and must serve no stream. Safe from any thread.
[[nodiscard]] bool TrackSession(const std::shared_ptr<vorl::Session>& session);

// Stops the accept loops, sends go-away on every tracked session, waits until
// no relay runs or bound has passed, and ends the process with status 0. The
// relays that the bound cuts end with a reset on both sides
// (AbortTcpConnections).
[[noreturn]] void StopGracefully(std::chrono::seconds bound);

}  // namespace tunnel
