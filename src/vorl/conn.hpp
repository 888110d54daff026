// The connection interface: what the relay reads, writes and closes. Both a
// stream of the layer and a TCP connection of the application offer it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include "vorl/error.hpp"

namespace vorl {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

// Token for co_await on one asynchronous operation: the outcome comes as a
// tuple (no exception), and the operation needs no coroutine frame of its own,
// which a parked wait would otherwise hold.
inline constexpr auto asTuple = asio::as_tuple(asio::deferred);

struct IoResult {
    size_t n = 0;
    error_code ec;
};

// Every operation must be called on the connection's executor. A connection
// allows one pending Read, one pending Write and a Close at the same time.
class Conn {
public:
    virtual ~Conn() = default;

    // Reads at least one byte. At the end of input it returns 0 bytes and the
    // error Errc::eof ("EOF").
    virtual asio::awaitable<IoResult> Read(std::span<std::byte> buf) = 0;

    // Writes all of buf; on an error n counts the bytes known to be written.
    virtual asio::awaitable<IoResult> Write(std::span<const std::byte> buf) = 0;

    // One attempt without waiting, for a caller that holds no coroutine:
    // what a Read would return now, or nothing when it would wait (or the
    // connection cannot tell without one).
    virtual std::optional<IoResult> TryRead(std::span<std::byte> buf) {
        (void)buf;
        return std::nullopt;
    }

    // Writes what the connection takes now without waiting, from the start of
    // buf: n may be less than its size, or 0. An error ends the attempt.
    virtual IoResult TryWrite(std::span<const std::byte> buf) {
        (void)buf;
        return {};
    }

    // Calls ready once, on the connection's executor, when a Read would not
    // block (data, end of input or an error) or this end has closed or aborted
    // the connection, so that an idle reader holds neither a buffer nor a
    // coroutine. No deadline bounds the wait. One wait at a time, and none
    // beside a pending Read. A wait that never ends is destroyed with the
    // executor's context, and ready with it.
    virtual void WhenReadable(std::function<void()> ready) = 0;

    // Ends this end's use of the connection the normal way. A TCP connection
    // closes both directions: a pending Read or Write returns at once with an
    // error. A stream ends its output (as CloseWrite) and leaves its session
    // once the peer has ended its own. Never fails; a second Close does nothing.
    virtual void Close() = 0;

    // Ends this end's output only: the peer reads the end of input once it has
    // read everything written before, and Read goes on until the peer ends its
    // own output. Never fails; a repeat, or a call after Close, does nothing.
    virtual void CloseWrite() = 0;

    // Ends both directions as a failure: the peer sees a reset, not an end of
    // input, and a pending Read or Write returns at once with an error. Never
    // fails; a repeat, or a call after Close, does nothing.
    virtual void Abort() = 0;

    // Has onFailure called once, on the connection's executor, when the
    // connection fails from outside: a TCP connection on a reset or a socket
    // error, a stream on a reset by the peer or on its session's end before
    // the peer ended its output. A user that reads nothing (one blocked in a
    // Write elsewhere) learns of the failure this way; a failure that a Read
    // or Write meets may be told as well. onFailure may run after the
    // connection is gone: it holds what it needs. A second call replaces the
    // first one's onFailure. A connection that cannot tell never calls it.
    virtual void WatchFailure(std::function<void()> onFailure) { (void)onFailure; }

    // Deadlines bound waiting only; a default-constructed time point removes one.
    virtual void SetReadDeadline(Clock::time_point t) = 0;
    virtual void SetWriteDeadline(Clock::time_point t) = 0;
    void SetDeadline(Clock::time_point t) {
        SetReadDeadline(t);
        SetWriteDeadline(t);
    }

    virtual asio::any_io_executor GetExecutor() = 0;
};

}  // namespace vorl
