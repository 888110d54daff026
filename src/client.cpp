#include "client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <sys/socket.h>
#include <vector>

#include "protocol.hpp"
#include "relay.hpp"
#include "service.hpp"
#include "stream_log.hpp"
#include "tcp_conn.hpp"
#include "transport.hpp"

namespace tunnel {

namespace {

// The pool size of a client: PoolSize, or 100 when it is 0.
constexpr int64_t defaultPoolSize = 100;

// Opens that may be on their way to their session or wait for room among its
// unacknowledged opens before the accept loop holds off: enough to take each
// room as soon as an acknowledgement makes it.
constexpr size_t waitingOpensLimit = 64;

// Starts the relay between local and the stream. Called on the stream's executor.
void RelayOnStreamExecutor(AcceptedConn local, std::shared_ptr<vorl::Stream> stream,
                           std::chrono::seconds halfCloseTimeout, RelayBytes& bytes, RelayDone done) {
    auto ex = stream->GetExecutor();
    auto socket = local.Bind(ex);
    if (!socket.is_open()) {
        stream->Abort();
        return;
    }
    auto conn = std::make_shared<TcpConn>(std::move(socket));
    ProxyPipe(std::move(conn), std::move(stream), halfCloseTimeout, &bytes, std::move(done));
}

// Every local connection that finds no server logs it: one limit for the
// process, since a flood comes over many connections and services.
void logDialFailure(const std::string& text) {
    static vorl::LineLimit limit;
    Log().PrintfLimited(limit, "", "Connect to server fail: {}", text);
}

// The text of a failed dial or open; a failed handshake says why in plain words first.
std::string dialFailureText(const Config& cfg, const Error& err) {
    return err.text.empty() ? TlsFailureText(cfg, false, err.code) : err.Text();
}

void countOpenFailure(OpenFailure where) { ProcessMetrics().streamOpenFailures[size_t(where)].Add(); }

// Completes once the application has reset local: an open that waits for a
// dial then gives up, and local closes at once. Data the application sent, and
// the end of its sending (it may be a half-close that still waits for the
// reply), keep the open waiting, bounded by the dial time-out, so that nothing
// is lost. Nothing is read from local here.
asio::awaitable<void> hungUp(int fd) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor watch(ex);
    error_code ec;
    watch.assign(fd, ec);
    if (ec) co_return;
    // The descriptor stays local's: watch lets go of it without closing it.
    struct Release {
        asio::posix::stream_descriptor& d;
        ~Release() { d.release(); }
    } release{watch};
    for (;;) {
        auto [wec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, vorl::asTuple);
        if (wec) co_return;
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // Data, or the end of the application's sending, which may be a
        // half-close whose reply it still waits for.
        if (n >= 0) break;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    }
    // Only the dial's outcome (or cancellation) ends the wait.
    asio::steady_timer never(ex, asio::steady_timer::time_point::max());
    co_await never.async_wait(vorl::asTuple);
}

// What an open carries of the application's first bytes at most.
constexpr size_t earlyBytesBound = 16 * 1024;

// The bytes local has sent so far, up to the bound, left in place: they go out
// with the stream's open, and are taken from local once the open succeeded. An
// open that fails or waits leaves local as it was (see hungUp). Peeked on the
// stack: a connection that has sent nothing yet costs no heap. Nothing when
// the application has already reset local: the socket reports a reset once,
// so this read is the only one that sees it.
std::optional<std::vector<std::byte>> peekEarlyBytes(int fd) {
    std::array<std::byte, earlyBytesBound> buf;
    ssize_t n;
    do {
        n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    if (n <= 0) return std::vector<std::byte>{};
    return std::vector<std::byte>(buf.begin(), buf.begin() + n);
}

// Takes from local the n bytes that went out with the open (n is at most
// what peekEarlyBytes gives).
bool takeEarlyBytes(int fd, size_t n) {
    std::array<std::byte, earlyBytesBound> buf;
    while (n > 0) {
        const ssize_t got = ::recv(fd, buf.data(), std::min(n, buf.size()), MSG_DONTWAIT);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
        n -= size_t(got);
    }
    return true;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<vorl::Pool>>> ServerDialer::getPool() {
    if (auto pool = pool_.load()) co_return pool;
    int64_t size = cfg_->PoolSize == 0 ? defaultPoolSize : cfg_->PoolSize;
    std::vector<std::string> servers = cfg_->ServerList();
    vorl::ExecutorChooser chooser = [this] { return workers_.Next().get_executor(); };
    std::vector<Error> unresolved;
    vorl::ResolveFailed noteUnresolved = [&unresolved](const std::string& host, error_code ec) {
        ProcessMetrics().serverDialFailures[size_t(DialFailure::resolve)].Add();
        unresolved.push_back(InContext("lookup " + host, ec));
    };
    auto made = co_await vorl::NewPool(std::move(servers), vorlCfg_, size, std::move(chooser), noteUnresolved);
    // Without a pool no session can be made; the next dial that makes one clears this.
    if (!made) ProcessMetrics().serversUnreachable.store(true, std::memory_order_relaxed);
    if (!made && unresolved.empty()) co_return made.error();
    if (!made) {
        Error last = std::move(unresolved.back());
        unresolved.pop_back();
        for (const Error& e : unresolved) logDialFailure(e.Text());
        co_return last;
    }
    std::shared_ptr<vorl::Pool> fresh = std::move(*made);
    std::shared_ptr<vorl::Pool> kept;
    {
        std::lock_guard lock(lock_);
        kept = pool_.load();
        if (!kept) {
            pool_.store(fresh);
            kept = fresh;
        }
    }
    if (kept != fresh) {
        fresh->Close();  // another connection stored its pool first
        co_return kept;
    }
    for (const Error& e : unresolved) logDialFailure(e.Text());
    co_return kept;
}

ConnLimit* ServerDialer::LimitWaitingOpens(const asio::any_io_executor& acceptorEx) {
    waitingOpens_ = std::make_shared<ConnLimit>(acceptorEx, waitingOpensLimit);
    return waitingOpens_.get();
}

asio::awaitable<void> ServerDialer::RelayViaServer(AcceptedConn local, std::string target) {
    auto pool = co_await getPool();
    // Without a stream the application reads a reset, whatever it sent.
    if (!pool) {
        local.Abort();
        countOpenFailure(OpenFailure::pool);
        logDialFailure(dialFailureText(*cfg_, pool.error()));
        co_return;
    }
    auto header = co_await EncodeTunnelHeader(co_await asio::this_coro::executor, target);
    if (!header) {
        local.Abort();
        countOpenFailure(OpenFailure::target);
        logDialFailure(header.error().Text());
        co_return;
    }
    // The open, the tunnel header and what local has sent so far go out in one
    // write of the link.
    const int fd = local.Fd();
    const std::optional<std::vector<std::byte>> peeked = peekEarlyBytes(fd);
    if (!peeked) {
        local.Abort();
        countOpenFailure(OpenFailure::gaveUp);
        co_return;
    }
    const std::vector<std::byte>& early = *peeked;
    std::array<std::span<const std::byte>, 2> first{std::as_bytes(std::span(*header)), std::span(early)};
    // Held while the open is on its way to its session or waits for room in
    // it; given back while it waits for a dial.
    ConnLimit::Slot waiting;
    vorl::OpenWaitWatch watch;
    if (waitingOpens_) {
        waiting = waitingOpens_->Take();
        watch = [&waiting, limit = waitingOpens_.get()](bool wait) {
            waiting = wait ? limit->Take() : ConnLimit::Slot();
        };
    }
    auto opened = co_await (*pool)->OpenStream([fd] { return hungUp(fd); },
                                              std::span(first.data(), early.empty() ? 1 : 2), std::move(watch));
    if (!opened) {
        local.Abort();
        // An open given up on: the application went away while it waited.
        const bool gaveUp = opened.error() == vorl::Errc::gaveUp;
        countOpenFailure(gaveUp ? OpenFailure::gaveUp : OpenFailure::open);
        if (!gaveUp) logDialFailure(dialFailureText(*cfg_, opened.error()));
        co_return;
    }
    std::shared_ptr<vorl::Stream> stream = std::move(*opened);
    // The bytes sent with the open count as the relay's own.
    RelayDone done = StreamEndLog(service_, target);
    if (done && !early.empty()) {
        done = [log = std::move(done), early = early.size()](RelayOutcome outcome) {
            outcome.toSecond += early;
            log(outcome);
        };
    }
    // The rest runs where the stream lives.
    auto ex = stream->GetExecutor();
    asio::post(ex, [local = std::move(local), stream = std::move(stream), early = early.size(),
                    timeout = cfg_->HalfCloseTimeout, &bytes = bytes_, done = std::move(done)]() mutable {
        if (!takeEarlyBytes(local.Fd(), early)) {
            stream->Abort();
            local.Abort();
            return;
        }
        bytes.toTarget.Add(early);
        RelayOnStreamExecutor(std::move(local), std::move(stream), std::chrono::seconds(timeout), bytes,
                              std::move(done));
    });
}

std::shared_ptr<TunnelClient> NewTunnelClient(std::string local, std::string remote,
                                              std::shared_ptr<const Config> cfg,
                                              std::shared_ptr<vorl::Config> vorlCfg, Workers& workers) {
    return std::make_shared<TunnelClient>(std::move(local), std::move(remote), std::move(cfg), std::move(vorlCfg),
                                          workers);
}

asio::awaitable<void> TunnelClient::Run() {
    tcp::acceptor acceptor = ListenOrExit(co_await asio::this_coro::executor, local_);
    ListenerUp();
    Log().Printf("Listen on: {} Remote server: {}", local_, remote_);
    // A connection's task only opens its stream here: the relay moves to the
    // stream's executor.
    auto ex = acceptor.get_executor();
    // Named: GCC 12 destroys a closure temporary of a co_await expression twice.
    std::function<void(AcceptedConn)> serve = [self = shared_from_this(), ex](AcceptedConn conn) {
        asio::co_spawn(ex, self->processConn(std::move(conn)), asio::detached);
    };
    co_await AcceptLoop(acceptor, std::move(serve), true, dialer_.LimitWaitingOpens(ex));
    ListenerDown();
}

asio::awaitable<void> TunnelClient::processConn(AcceptedConn conn) {
    auto self = shared_from_this();
    co_await dialer_.RelayViaServer(std::move(conn), remote_);
}

}  // namespace tunnel
