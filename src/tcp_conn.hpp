// A TCP connection as the relay sees it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include "error.hpp"

#include "vorl/conn.hpp"

namespace tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A TCP connection as a vorl::Conn. A deadline that passes ends the waiting
// operation with vorl::Errc::timeout, as for a stream.
class TcpConn final : public vorl::Conn, public std::enable_shared_from_this<TcpConn> {
public:
    explicit TcpConn(tcp::socket socket) : socket_(std::move(socket)) {}

    asio::awaitable<vorl::IoResult> Read(std::span<std::byte> buf) override;
    asio::awaitable<vorl::IoResult> Write(std::span<const std::byte> buf) override;
    std::optional<vorl::IoResult> TryRead(std::span<std::byte> buf) override { return readNow(buf); }
    vorl::IoResult TryWrite(std::span<const std::byte> buf) override { return writeNow(buf); }
    void WhenReadable(std::function<void()> ready) override;
    // Shuts the socket down and closes it; pending operations end with an error.
    void Close() override;
    // Shuts the sending side down: the peer reads the end of input.
    void CloseWrite() override;
    // Closes without lingering: the peer gets a reset.
    void Abort() override;
    // Tells of a reset or another error of the socket, through a wait for an
    // error in the reactor (no task of its own). Only a connection held by a
    // shared_ptr can be watched.
    void WatchFailure(std::function<void()> onFailure) override;
    void SetReadDeadline(vorl::Clock::time_point t) override { readDeadline_ = t; }
    void SetWriteDeadline(vorl::Clock::time_point t) override { writeDeadline_ = t; }
    asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }

    tcp::socket& Socket() { return socket_; }

private:
    // One non-blocking attempt, without the reactor: a read returns nothing
    // when it would block, a write what the socket took (possibly nothing).
    std::optional<vorl::IoResult> readNow(std::span<std::byte> buf);
    vorl::IoResult writeNow(std::span<const std::byte> buf);
    void waitForError(std::function<void()> onFailure);

    tcp::socket socket_;
    bool closed_ = false;
    vorl::Clock::time_point readDeadline_{};
    vorl::Clock::time_point writeDeadline_{};
};

// Options of every TCP connection the program makes: those of the layer's own
// connections (vorl::SetTcpOptions). Accepted connections have them from
// their listener (Listen).
error_code SetSocketOptions(tcp::socket& socket);

}  // namespace tunnel
