#include "tcp_conn.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "deadline.hpp"
#include "vorl/const.hpp"
#include "vorl/util.hpp"

namespace tunnel {

using vorl::Clock;

namespace {

// A byte-moving socket operation, given deferred, bounded by the deadline. The
// operation's own outcome counts: bytes that moved are reported even when the
// timer fired as well.
template <typename DeferredOp>
asio::awaitable<vorl::IoResult> untilDeadline(DeferredOp op, Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [order, opEc, n, timerEc] = co_await raceTimer(std::move(op), timer);
    (void)order;
    if (opEc == asio::error::operation_aborted && !timerEc) co_return vorl::IoResult{n, vorl::Errc::timeout};
    co_return vorl::IoResult{n, vorl::NormalizeEof(opEc)};
}

error_code badDescriptor() { return asio::error::bad_descriptor; }

// The socket's state as a wait for errors sees it. poll leaves an error in
// place for the Read or Write that meets it.
short pollState(tcp::socket& socket) {
    pollfd p{socket.native_handle(), POLLPRI, 0};
    return ::poll(&p, 1, 0) == 1 ? p.revents : 0;
}

}  // namespace

// Reads and writes try the system call first: a completion through the
// reactor is posted, and each posted completion costs the event loop a pass
// (an epoll_wait) and the coroutine a suspension. Reads mostly follow a wait
// for readability and writes mostly fit the socket's send buffer, so the
// reactor is only needed when the call would block.
std::optional<vorl::IoResult> TcpConn::readNow(std::span<std::byte> buf) {
    if (!socket_.is_open()) return vorl::IoResult{0, badDescriptor()};
    if (buf.empty()) return vorl::IoResult{};
    for (;;) {
        const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) return vorl::IoResult{static_cast<size_t>(n), {}};
        if (n == 0) return vorl::IoResult{0, vorl::Errc::eof};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return vorl::IoResult{0, vorl::SystemError(errno)};
    }
}

vorl::IoResult TcpConn::writeNow(std::span<const std::byte> buf) {
    if (!socket_.is_open()) return {0, badDescriptor()};
    if (buf.empty()) return {};
    for (;;) {
        const ssize_t n = ::send(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return {static_cast<size_t>(n), {}};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return {0, vorl::SystemError(errno)};
    }
}

asio::awaitable<vorl::IoResult> TcpConn::Read(std::span<std::byte> buf) {
    if (auto r = readNow(buf)) co_return *r;
    if (readDeadline_ != Clock::time_point{}) {
        co_return co_await untilDeadline(socket_.async_read_some(asio::buffer(buf), asio::deferred), readDeadline_);
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), vorl::asTuple);
    co_return vorl::IoResult{n, vorl::NormalizeEof(ec)};
}

asio::awaitable<vorl::IoResult> TcpConn::Write(std::span<const std::byte> buf) {
    const auto now = writeNow(buf);
    if (now.ec || now.n == buf.size()) co_return now;
    const auto rest = asio::buffer(buf.data() + now.n, buf.size() - now.n);
    vorl::IoResult r;
    if (writeDeadline_ != Clock::time_point{}) {
        r = co_await untilDeadline(asio::async_write(socket_, rest, asio::deferred), writeDeadline_);
    } else {
        auto [ec, n] = co_await asio::async_write(socket_, rest, vorl::asTuple);
        r = {n, ec};
    }
    r.n += now.n;
    co_return r;
}

void TcpConn::WhenReadable(std::function<void()> ready) {
    // Closing the socket cancels the wait, which then calls ready too.
    socket_.async_wait(tcp::socket::wait_read, [ready = std::move(ready)](error_code) { ready(); });
}

void TcpConn::WatchFailure(std::function<void()> onFailure) {
    if (closed_ || !socket_.is_open()) return;
    // An error that came before the watch has been signalled already.
    if (pollState(socket_) & POLLERR) {
        asio::post(socket_.get_executor(), std::move(onFailure));
        return;
    }
    waitForError(std::move(onFailure));
}

// The reactor ends the wait on an error, but also on a hang-up (both
// directions ended normally) or urgent data. Those end the watch: the wait
// would end again at once for as long as they last, and what fails after
// them is met by the next Read or Write. Closing the socket cancels the wait;
// the handler holds the connection only weakly.
void TcpConn::waitForError(std::function<void()> onFailure) {
    auto handler = [self = weak_from_this(), onFailure = std::move(onFailure)](error_code ec) mutable {
        auto conn = self.lock();
        if (ec || !conn || conn->closed_) return;
        const short state = pollState(conn->socket_);
        if (state & POLLERR) {
            onFailure();
        } else if ((state & (POLLHUP | POLLPRI)) == 0) {
            conn->waitForError(std::move(onFailure));
        }
    };
    socket_.async_wait(tcp::socket::wait_error, std::move(handler));
}

void TcpConn::Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void TcpConn::CloseWrite() {
    if (closed_) return;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void TcpConn::Abort() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
}

error_code SetSocketOptions(tcp::socket& socket) { return vorl::SetTcpOptions(socket); }

}  // namespace tunnel
