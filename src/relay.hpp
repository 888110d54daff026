// TCP connections, listening, dialing targets, and the relay between two
// connections.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "error.hpp"
#include "vorl/conn.hpp"

namespace tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds dialTimeout{10};
constexpr size_t relayBufferSize = 32768;

// A TCP connection as a vorl::Conn. A deadline that passes ends the waiting
// operation with vorl::Errc::timeout, as for a stream.
class TcpConn final : public vorl::Conn {
public:
    explicit TcpConn(tcp::socket socket) : socket_(std::move(socket)) {}

    asio::awaitable<vorl::IoResult> Read(std::span<std::byte> buf) override;
    asio::awaitable<vorl::IoResult> Write(std::span<const std::byte> buf) override;
    asio::awaitable<void> WaitReadable() override;
    // Shuts the socket down and closes it; pending operations end with an error.
    void Close() override;
    void SetReadDeadline(vorl::Clock::time_point t) override { readDeadline_ = t; }
    void SetWriteDeadline(vorl::Clock::time_point t) override { writeDeadline_ = t; }
    asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }

    tcp::socket& Socket() { return socket_; }

private:
    // One non-blocking attempt, without the reactor: a read returns nothing
    // when it would block, a write what the socket took (possibly nothing).
    std::optional<vorl::IoResult> readNow(std::span<std::byte> buf);
    vorl::IoResult writeNow(std::span<const std::byte> buf);

    tcp::socket socket_;
    bool closed_ = false;
    vorl::Clock::time_point readDeadline_{};
    vorl::Clock::time_point writeDeadline_{};
};

// Options of every TCP connection the program makes: those of the layer's own
// connections (vorl::SetTcpOptions). Accepted connections have them from
// their listener (Listen).
std::error_code SetSocketOptions(tcp::socket& socket);

struct ListenResult {
    tcp::acceptor acceptor;
    Error err;
};

// Listens on "host:port" with address reuse. An empty host listens on every
// local address, an empty text or port 0 on a port the system picks. A host
// name is resolved here, blocking.
ListenResult Listen(const asio::any_io_executor& ex, const std::string& addr);

// Accept errors after which the listener still works (descriptor or memory
// shortage, a connection that failed before it was accepted, a firewall's
// EPERM, an interrupted call): an accept loop backs off briefly and goes on.
bool IsTransientAcceptError(const std::error_code& ec);

// An accepted connection that no event loop watches yet: it becomes a socket
// of the executor that serves it, and is registered there only, once. An
// unbound descriptor is closed with its owner.
class AcceptedConn {
public:
    AcceptedConn(int fd, tcp protocol) : fd_(fd), protocol_(protocol) {}
    AcceptedConn(AcceptedConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), protocol_(o.protocol_) {}
    AcceptedConn& operator=(AcceptedConn&&) = delete;
    ~AcceptedConn();

    int Fd() const { return fd_; }
    // The connection as a socket of ex; on failure the descriptor is closed
    // and the socket is not open.
    tcp::socket Bind(const asio::any_io_executor& ex);

private:
    int fd_;
    tcp protocol_;
};

// Accepts connections and hands each to serve (a non-blocking call that starts
// the connection's task). An error that passes is logged and accepting resumes
// after a short pause that grows while errors repeat; any other error is
// logged and ends the loop.
asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::function<void(AcceptedConn)> serve);

struct DialResult {
    std::shared_ptr<TcpConn> conn;
    Error err;  // "dial tcp <target>: <reason>"
};

// Connects to "host:port". The timeout bounds resolution and every connection
// attempt together; it ends with "i/o timeout".
asio::awaitable<DialResult> DialTarget(asio::any_io_executor ex, std::string target,
                                       std::chrono::steady_clock::duration timeout = dialTimeout);

// Keeps 1 MiB of free memory at the top of each thread's heap. Relays take a
// buffer when data comes and give it back when they have drained their source:
// with many connections per thread the top of the heap rises and falls by
// tens of such buffers, and without the slack the allocator hands those pages
// back to the system and faults them in again on nearly every request. Call
// once, before the worker threads start.
void KeepHeapSlackForRelays();

// Relays both ways between two connections until either direction ends (end
// of input, an error, or a short write), then closes second and then first.
// Returns once both are closed and the copy from first to second has ended;
// the other copy ends by itself once its endpoint is closed. Takes ownership
// of both; logs nothing.
asio::awaitable<void> ProxyPipe(std::shared_ptr<vorl::Conn> first, std::shared_ptr<vorl::Conn> second);

}  // namespace tunnel
