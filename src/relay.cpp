#include "relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <malloc.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "protocol.hpp"
#include "utils.hpp"
#include "vorl/const.hpp"
#include "vorl/util.hpp"

namespace tunnel {

using vorl::Clock;

namespace {

// Races an asynchronous operation, given deferred, against timer; completes
// with the order of completion, then the outcomes of the operation and of the
// timer. Both are started at once; the first to end cancels the other.
template <typename DeferredOp>
auto raceTimer(DeferredOp op, asio::steady_timer& timer) {
    return asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::deferred);
}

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

// A wait for readability bounded by the deadline. A coroutine of its own, so
// that the frame of a wait without a deadline (every idle relay has one) holds
// no timer.
asio::awaitable<void> waitReadableBy(tcp::socket& socket, Clock::time_point deadline) {
    asio::steady_timer timer(socket.get_executor(), deadline);
    co_await raceTimer(socket.async_wait(tcp::socket::wait_read, asio::deferred), timer);
}

// The outcome of a failed system call, as asio reports it.
std::error_code lastSystemError() {
    return boost::system::error_code(errno, asio::error::get_system_category());
}

std::error_code badDescriptor() { return boost::system::error_code(asio::error::bad_descriptor); }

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
        return vorl::IoResult{0, lastSystemError()};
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
        return {0, lastSystemError()};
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

asio::awaitable<void> TcpConn::WaitReadable() {
    if (readDeadline_ != Clock::time_point{}) {
        co_await waitReadableBy(socket_, readDeadline_);
    } else {
        co_await socket_.async_wait(tcp::socket::wait_read, vorl::asTuple);
    }
}

void TcpConn::Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

std::error_code SetSocketOptions(tcp::socket& socket) { return vorl::SetTcpOptions(socket); }

namespace {

// The address Listen binds: numeric hosts directly, names through the
// system's resolver. Empty host: the IPv6 wildcard, made dual-stack later.
std::error_code listenEndpoint(const asio::any_io_executor& ex, const HostPort& hp, tcp::endpoint& ep) {
    uint16_t port = 0;
    boost::system::error_code notNumeric;
    asio::ip::address addr = asio::ip::address_v6::any();
    if (!hp.host.empty()) addr = asio::ip::make_address(hp.host, notNumeric);
    if (!notNumeric && !ParsePort(hp.port, port)) {
        ep = tcp::endpoint(addr, port);
        return {};
    }
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto results = resolver.resolve(hp.host, hp.port, tcp::resolver::passive, ec);
    if (ec) return ec;
    ep = ChooseEndpoint(results, hp.bracketed);
    if (hp.host.empty()) ep.address(asio::ip::address_v6::any());
    return {};
}

std::error_code openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep, bool dualStack) {
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Every connection accepted here starts with the listener's TCP options
    // (Linux copies them over), which spares five system calls per connection.
    // Best effort, as for every connection: the link works without them.
    if (!ec) vorl::SetTcpOptions(acceptor.native_handle());
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

}  // namespace

ListenResult Listen(const asio::any_io_executor& ex, const std::string& addr) {
    ListenResult r{tcp::acceptor(ex), {}};
    const std::string context = "listen tcp " + addr;
    HostPort hp;
    if (!addr.empty()) {
        if (auto ec = SplitHostPort(addr, hp)) {
            r.err = Error(context, ec);
            return r;
        }
    }
    tcp::endpoint ep;
    if (auto ec = listenEndpoint(ex, hp, ep)) {
        r.err = Error(context, ec);
        return r;
    }
    std::error_code ec;
    if (hp.host.empty()) {
        // Every local address: dual-stack IPv6, or IPv4 alone where IPv6 is missing.
        ec = openAcceptor(r.acceptor, ep, true);
        if (ec == std::errc::address_family_not_supported) {
            ec = openAcceptor(r.acceptor, tcp::endpoint(asio::ip::address_v4::any(), ep.port()), false);
        }
    } else {
        ec = openAcceptor(r.acceptor, ep, false);
    }
    if (ec) r.err = Error(context, ec);
    return r;
}

bool IsTransientAcceptError(const std::error_code& ec) {
    const auto cond = ec.default_error_condition();
    if (cond.category() != std::generic_category()) return false;
    switch (cond.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    // Errors of the new connection that Linux reports from accept.
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

AcceptedConn::~AcceptedConn() {
    if (fd_ >= 0) ::close(fd_);
}

tcp::socket AcceptedConn::Bind(const asio::any_io_executor& ex) {
    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.assign(protocol_, fd_, ec);
    if (ec) ::close(fd_);
    fd_ = -1;
    return socket;
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::function<void(AcceptedConn)> serve) {
    constexpr auto firstPause = std::chrono::milliseconds(5);
    constexpr auto longestPause = std::chrono::seconds(1);
    auto pause = firstPause;
    asio::steady_timer timer(acceptor.get_executor());
    boost::system::error_code lec;
    const auto local = acceptor.local_endpoint(lec);
    const tcp protocol = lec ? tcp::v6() : local.protocol();
    // Accepting must not block this thread when no connection waits.
    acceptor.non_blocking(true, lec);
    constexpr int acceptsPerTurn = 64;
    int accepted = 0;
    for (;;) {
        // Accepted by hand: a socket accepted through the acceptor would be
        // registered with this thread's event loop, then moved to its own.
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            pause = firstPause;
            serve(AcceptedConn(fd, protocol));
            // A burst of connections does not hold up the other work of this thread.
            if (++accepted % acceptsPerTurn == 0) co_await asio::post(acceptor.get_executor(), asio::deferred);
            continue;
        }
        std::error_code ec(errno, std::system_category());
        if (ec == std::errc::interrupted) continue;
        if (ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block) {
            auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, vorl::asTuple);
            if (!wec) continue;
            ec = wec;
        }
        Log().Print(vorl::ErrorText(ec));
        if (!IsTransientAcceptError(ec)) co_return;
        timer.expires_after(pause);
        co_await timer.async_wait(vorl::asTuple);
        pause = std::min<std::chrono::milliseconds>(pause * 2, longestPause);
    }
}

namespace {

struct Resolved {
    std::error_code ec;
    std::vector<tcp::endpoint> endpoints;
};

// Resolves host and port by the deadline; numeric text needs no resolver. The
// system's resolver can't be interrupted, so its answer goes to state shared
// with the completion handler, and a late answer is dropped there.
asio::awaitable<Resolved> resolveBy(asio::any_io_executor ex, const HostPort& hp, Clock::time_point deadline) {
    boost::system::error_code notNumeric;
    uint16_t port = 0;
    const auto addr = asio::ip::make_address(hp.host, notNumeric);
    if (!notNumeric && !ParsePort(hp.port, port)) co_return Resolved{{}, {tcp::endpoint(addr, port)}};

    struct Lookup {
        Lookup(const asio::any_io_executor& ex, Clock::time_point deadline) : resolver(ex), wake(ex, deadline) {}
        tcp::resolver resolver;
        asio::steady_timer wake;
        bool done = false;
        Resolved result;
    };
    auto lookup = std::make_shared<Lookup>(ex, deadline);
    lookup->resolver.async_resolve(
        hp.host, hp.port, [lookup](boost::system::error_code ec, tcp::resolver::results_type results) {
            lookup->done = true;
            lookup->result.ec = ec;
            for (const auto& entry : results) lookup->result.endpoints.push_back(entry.endpoint());
            lookup->wake.cancel();
        });
    auto [waitEc] = co_await lookup->wake.async_wait(vorl::asTuple);
    if (lookup->done) co_return std::move(lookup->result);
    co_return Resolved{waitEc ? std::error_code(waitEc) : Errc::ioTimeout, {}};
}

}  // namespace

asio::awaitable<DialResult> DialTarget(asio::any_io_executor ex, std::string target,
                                       std::chrono::steady_clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::string context = "dial tcp " + target;
    HostPort hp;
    if (auto ec = SplitHostPort(target, hp)) co_return DialResult{nullptr, Error(context, ec)};
    Resolved resolved = co_await resolveBy(ex, hp, deadline);
    if (resolved.ec) co_return DialResult{nullptr, Error(context, resolved.ec)};

    // Addresses in the resolver's order; the first failure is the one reported.
    asio::steady_timer timer(ex, deadline);
    std::error_code firstError;
    for (const auto& ep : resolved.endpoints) {
        tcp::socket socket(ex);
        auto [order, ec, timerEc] = co_await raceTimer(socket.async_connect(ep, asio::deferred), timer);
        if (order[0] == 1) {
            co_return DialResult{nullptr, Error(context, timerEc ? std::error_code(timerEc) : Errc::ioTimeout)};
        }
        if (!ec) {
            SetSocketOptions(socket);
            co_return DialResult{std::make_shared<TcpConn>(std::move(socket)), {}};
        }
        if (!firstError) firstError = ec;
    }
    co_return DialResult{nullptr, Error(context, firstError)};
}

namespace {

// The allocator keeps what a burst of connections freed: the resident size
// would stay at the burst's peak and creep upward with each later burst, as
// new connections land on other free pages. Once many relays have ended since
// the peak and at most half as many remain, or every relay of a burst has
// ended, the free pages go back to the system, on a thread of its own so that
// no worker waits for it. It counts copy tasks, two per relay.
class HeapTrimmer {
public:
    void Started() {
        int64_t n = live_.fetch_add(1, std::memory_order_relaxed) + 1;
        int64_t peak = peak_.load(std::memory_order_relaxed);
        while (n > peak && !peak_.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
        }
    }
    void Ended() {
        int64_t n = live_.fetch_sub(1, std::memory_order_relaxed) - 1;
        int64_t peak = peak_.load(std::memory_order_relaxed);
        const bool halved = peak - n >= minEnded && n <= peak / 2;
        const bool allEnded = n == 0 && peak >= minEnded / 8;
        if (!halved && !allEnded) return;
        peak_.store(n, std::memory_order_relaxed);
        requested_.store(true, std::memory_order_release);
        // A trim under way goes round once more for this request.
        if (trimming_.exchange(true, std::memory_order_acq_rel)) return;
        std::thread([this] {
            for (;;) {
                while (requested_.exchange(false, std::memory_order_acq_rel)) malloc_trim(0);
                trimming_.store(false, std::memory_order_release);
                // A request that came after the last look found this thread still running.
                if (!requested_.load(std::memory_order_acquire) || trimming_.exchange(true, std::memory_order_acq_rel)) {
                    return;
                }
            }
        }).detach();
    }

private:
    static constexpr int64_t minEnded = 2 * 512;
    std::atomic<int64_t> live_{0};
    std::atomic<int64_t> peak_{0};  // most copies at once since the last trim
    std::atomic<bool> requested_{false};
    std::atomic<bool> trimming_{false};
};

HeapTrimmer heapTrimmer;

// Which way a copy task of a pipe moves bytes.
enum class Direction { toFirst, toSecond };

// Copies one way between the pipe's endpoints until the source ends or a read
// or write fails, then closes second and then first: the other copy, still
// waiting on one of them, ends on that. The buffer is held only while data
// flows: taken once the source has something to read, given back when a read
// drains it, so an idle relay holds none.
asio::awaitable<void> copyTask(std::shared_ptr<vorl::Conn> first, std::shared_ptr<vorl::Conn> second,
                               Direction dir) {
    vorl::Conn& src = dir == Direction::toSecond ? *first : *second;
    vorl::Conn& dst = dir == Direction::toSecond ? *second : *first;
    heapTrimmer.Started();
    std::unique_ptr<std::byte[]> buf;
    for (;;) {
        if (!buf) {
            co_await src.WaitReadable();
            buf = std::make_unique_for_overwrite<std::byte[]>(relayBufferSize);
        }
        auto [n, readErr] = co_await src.Read({buf.get(), relayBufferSize});
        if (n > 0) {
            auto [written, writeErr] = co_await dst.Write({buf.get(), n});
            if (writeErr || written < n) break;
        }
        if (readErr) break;
        // A read that left room drained the source; while data flows, reads fill it.
        if (n < relayBufferSize) buf.reset();
    }
    second->Close();
    first->Close();
    heapTrimmer.Ended();
}

}  // namespace

void KeepHeapSlackForRelays() { mallopt(M_TOP_PAD, 1 << 20); }

asio::awaitable<void> ProxyPipe(std::shared_ptr<vorl::Conn> first, std::shared_ptr<vorl::Conn> second) {
    // One copy runs as a task of its own; the other is what the caller awaits.
    // No frame of the pipe's own stays parked beside them.
    asio::co_spawn(first->GetExecutor(), copyTask(first, second, Direction::toFirst), asio::detached);
    return copyTask(std::move(first), std::move(second), Direction::toSecond);
}

}  // namespace tunnel
