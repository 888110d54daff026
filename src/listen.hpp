// Listening for and accepting TCP connections.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "vorl/wait.hpp"

namespace tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Listens on "host:port" with address reuse. An empty host listens on every
// local address, an empty text or port 0 on a port the system picks. The port
// is a number or a service name (ResolvePort), anything else an error. A host
// name is resolved here, blocking. Errors read "listen tcp <addr>: <reason>".
Result<tcp::acceptor> Listen(const asio::any_io_executor& ex, const std::string& addr);

// Listen for start-up: a failure is logged, after prefix, and ends the
// process with status 1.
tcp::acceptor ListenOrExit(const asio::any_io_executor& ex, const std::string& addr, std::string_view prefix = {});

// Accept errors after which the listener still works (descriptor or memory
// shortage, a connection that failed before it was accepted, a firewall's
// EPERM, an interrupted call): an accept loop backs off briefly and goes on.
bool IsTransientAcceptError(const error_code& ec);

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
    // Closes without lingering, so that the application reads a reset rather
    // than an end of input. Nothing happens once the connection is bound.
    void Abort();
    // The connection as a socket of ex; on failure the descriptor is closed
    // and the socket is not open.
    tcp::socket Bind(const asio::any_io_executor& ex);

private:
    int fd_;
    tcp protocol_;
};

// Bounds how many accepted connections are in one stage at once (a TLS
// handshake, or an open that waits for its session). An accept loop that has
// the limit accepts nothing while the bound is reached: further connections
// wait in the kernel's backlog; a server that would rather close them looks
// at Full. Slots are taken and given back on any thread.
class ConnLimit : public std::enable_shared_from_this<ConnLimit> {
public:
    // A slot held; given back when destroyed or reset.
    class Slot {
    public:
        Slot() = default;
        explicit Slot(std::shared_ptr<ConnLimit> limit) : limit_(std::move(limit)) {}
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&& o) noexcept {
            Reset();
            limit_ = std::move(o.limit_);
            return *this;
        }
        ~Slot() { Reset(); }
        void Reset();

    private:
        std::shared_ptr<ConnLimit> limit_;
    };

    ConnLimit(const asio::any_io_executor& ex, size_t limit) : limit_(limit), ex_(ex), room_(ex) {}

    // On the executor given: waits until a slot is free.
    asio::awaitable<void> Room();
    // Takes a slot, even beyond the bound.
    Slot Take();
    size_t InUse() const { return inUse_.load(); }
    bool Full() const { return InUse() >= limit_; }

private:
    void release();

    const size_t limit_;
    std::atomic<size_t> inUse_{0};
    const asio::any_io_executor ex_;
    // Posted on the executor given when a slot comes free at the bound.
    vorl::Notify room_;
};

// Accepts connections and hands each to serve (a non-blocking call that starts
// the connection's task). With a limit, waits for room in it before each
// accept; serve, or the task it starts, takes the slots. An error that passes
// is logged and accepting resumes after a short pause that grows while errors
// repeat; any other error is logged and ends the loop. Unless untilStopped is
// false, StopAccepting ends the loop too, quietly.
asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::function<void(AcceptedConn)> serve,
                                 bool untilStopped = true, ConnLimit* limit = nullptr);

// Ends every accept loop that runs until stopped, and every one started later,
// without a log line. Safe from any thread.
void StopAccepting();

}  // namespace tunnel
