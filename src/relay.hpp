// The relay between two connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "vorl/conn.hpp"

namespace tunnel {

namespace asio = boost::asio;

constexpr size_t relayBufferSize = 32768;

// Relays both ways between two connections until either direction ends (end
// of input, an error, or a short write), then closes second and then first.
// Returns once both are closed and the copy from first to second has ended;
// the other copy ends by itself once its endpoint is closed. Takes ownership
// of both; logs nothing.
asio::awaitable<void> ProxyPipe(std::shared_ptr<vorl::Conn> first, std::shared_ptr<vorl::Conn> second);

}  // namespace tunnel
