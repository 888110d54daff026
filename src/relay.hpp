// The relay between two connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "metrics.hpp"
#include "vorl/conn.hpp"

namespace tunnel {

namespace asio = boost::asio;

constexpr size_t relayBufferSize = 32768;

// Relays both ways between two connections. The end of one direction's input
// is passed on as the end of the other side's output (CloseWrite) while the
// other direction goes on. The relay ends when both directions have ended
// (then both are closed, second first), when a read or write fails or comes
// short on either side (then both are aborted, so each peer sees a reset), or
// when one direction has ended and the other has moved no byte for
// halfCloseTimeout (aborted too; zero means no bound). Takes ownership of both
// connections; logs nothing. The awaited part may return before the other
// direction has ended; the relay then finishes by itself.
// Bytes from first to second count as towards the target in bytes, when given;
// every relay counts as a stream in the process's metrics while it runs.
asio::awaitable<void> ProxyPipe(std::shared_ptr<vorl::Conn> first, std::shared_ptr<vorl::Conn> second,
                                std::chrono::seconds halfCloseTimeout, RelayBytes* bytes = nullptr);

}  // namespace tunnel
