// Connecting to a stream's target.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "error.hpp"
#include "tcp_conn.hpp"

namespace tunnel {

constexpr std::chrono::seconds dialTimeout{10};

// Connects to "host:port". The timeout bounds resolution and every connection
// attempt together; it ends with "i/o timeout". Errors read
// "dial tcp <target>: <reason>".
asio::awaitable<Result<std::shared_ptr<TcpConn>>> DialTarget(asio::any_io_executor ex, std::string target,
                                       std::chrono::steady_clock::duration timeout = dialTimeout);

}  // namespace tunnel
