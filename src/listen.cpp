#include "listen.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol.hpp"
#include "utils.hpp"
#include "vorl/const.hpp"
#include "vorl/util.hpp"

namespace tunnel {

using vorl::HostPort;

namespace {

// The address Listen binds: numeric hosts directly, names through the
// system's resolver; the port is checked first (a resolver takes "+80" or
// "70000"). Empty host: the IPv6 wildcard, made dual-stack later.
error_code listenEndpoint(const asio::any_io_executor& ex, const HostPort& hp, tcp::endpoint& ep) {
    uint16_t port = 0;
    if (auto ec = ResolvePort(hp.port, port)) return ec;
    if (hp.host.empty()) {
        ep = tcp::endpoint(asio::ip::address_v6::any(), port);
        return {};
    }
    error_code notNumeric;
    const auto addr = asio::ip::make_address(hp.host, notNumeric);
    if (!notNumeric) {
        ep = tcp::endpoint(addr, port);
        return {};
    }
    tcp::resolver resolver(ex);
    error_code ec;
    auto results = resolver.resolve(hp.host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return ec;
    ep = ChooseEndpoint(results, hp.bracketed);
    return {};
}

error_code openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep, bool dualStack) {
    error_code ec;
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
        error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

}  // namespace

Result<tcp::acceptor> Listen(const asio::any_io_executor& ex, const std::string& addr) {
    const std::string context = "listen tcp " + addr;
    HostPort hp;
    if (!addr.empty()) {
        if (auto ec = SplitHostPort(addr, hp)) return InContext(context, ec);
    }
    tcp::endpoint ep;
    if (auto ec = listenEndpoint(ex, hp, ep)) return InContext(context, ec);
    tcp::acceptor acceptor(ex);
    error_code ec;
    if (hp.host.empty()) {
        // Every local address: dual-stack IPv6, or IPv4 alone where IPv6 is missing.
        ec = openAcceptor(acceptor, ep, true);
        if (ec == errc::address_family_not_supported) {
            ec = openAcceptor(acceptor, tcp::endpoint(asio::ip::address_v4::any(), ep.port()), false);
        }
    } else {
        ec = openAcceptor(acceptor, ep, false);
    }
    if (ec) return InContext(context, ec);
    return acceptor;
}

tcp::acceptor ListenOrExit(const asio::any_io_executor& ex, const std::string& addr, std::string_view prefix) {
    auto listening = Listen(ex, addr);
    if (!listening) {
        Log().Printf("{}{}", prefix, listening.error().Text());
        Exit(1);
    }
    return std::move(*listening);
}

bool IsTransientAcceptError(const error_code& ec) {
    const auto cond = ec.default_error_condition();
    if (cond.category() != boost::system::generic_category()) return false;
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

void AcceptedConn::Abort() {
    if (fd_ < 0) return;
    SetAbortiveClose(fd_);
    ::close(std::exchange(fd_, -1));
}

tcp::socket AcceptedConn::Bind(const asio::any_io_executor& ex) {
    tcp::socket socket(ex);
    error_code ec;
    socket.assign(protocol_, fd_, ec);
    if (ec) ::close(fd_);
    fd_ = -1;
    return socket;
}

namespace {

// The acceptors of the accept loops that StopAccepting ends. An acceptor is
// touched only on its own executor, and only while it is listed here.
struct StoppableAcceptors {
    std::mutex lock;
    bool stopping = false;
    std::vector<tcp::acceptor*> listed;

    bool Stopping() {
        std::lock_guard guard(lock);
        return stopping;
    }
    bool Listed(tcp::acceptor* a) { return std::find(listed.begin(), listed.end(), a) != listed.end(); }
};

StoppableAcceptors& stoppable() {
    static StoppableAcceptors s;
    return s;
}

// Lists an accept loop's acceptor for as long as the loop runs.
class StoppableListing {
public:
    StoppableListing(tcp::acceptor& a, bool listed) : a_(listed ? &a : nullptr) {
        if (!a_) return;
        std::lock_guard guard(stoppable().lock);
        stoppable().listed.push_back(a_);
    }
    ~StoppableListing() {
        if (!a_) return;
        auto& s = stoppable();
        std::lock_guard guard(s.lock);
        s.listed.erase(std::find(s.listed.begin(), s.listed.end(), a_));
    }
    bool Stopped() const { return a_ && stoppable().Stopping(); }

private:
    tcp::acceptor* a_;
};

}  // namespace

void StopAccepting() {
    auto& s = stoppable();
    std::lock_guard guard(s.lock);
    s.stopping = true;
    // A loop waiting for a connection wakes to see the flag; one that is not
    // waiting sees it before it waits again.
    for (tcp::acceptor* a : s.listed) {
        asio::post(a->get_executor(), [a] {
            auto& s = stoppable();
            std::lock_guard guard(s.lock);
            error_code ignored;
            if (s.Listed(a)) a->cancel(ignored);
        });
    }
}

void ConnLimit::Slot::Reset() {
    if (auto limit = std::exchange(limit_, nullptr)) limit->release();
}

asio::awaitable<void> ConnLimit::Room() {
    // A slot given back at the bound posts to this executor: the check and the
    // wait below run in one turn of it, so no such post comes between them.
    while (inUse_.load() >= limit_) {
        if (room_.Take()) continue;
        co_await room_.Posted({});
    }
}

ConnLimit::Slot ConnLimit::Take() {
    inUse_.fetch_add(1);
    return Slot(shared_from_this());
}

void ConnLimit::release() {
    if (inUse_.fetch_sub(1) != limit_) return;
    asio::post(ex_, [self = shared_from_this()] { self->room_.Post(); });
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::function<void(AcceptedConn)> serve,
                                 bool untilStopped, ConnLimit* limit) {
    const StoppableListing listing(acceptor, untilStopped);
    constexpr auto firstPause = std::chrono::milliseconds(5);
    constexpr auto longestPause = std::chrono::seconds(1);
    auto pause = firstPause;
    asio::steady_timer timer(acceptor.get_executor());
    error_code lec;
    const auto local = acceptor.local_endpoint(lec);
    const tcp protocol = lec ? tcp::v6() : local.protocol();
    // Accepting must not block this thread when no connection waits.
    acceptor.non_blocking(true, lec);
    constexpr int acceptsPerTurn = 64;
    int accepted = 0;
    for (;;) {
        if (limit) co_await limit->Room();
        if (listing.Stopped()) co_return;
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
        error_code ec = vorl::SystemError(errno);
        if (ec == errc::interrupted) continue;
        if (ec == errc::resource_unavailable_try_again || ec == errc::operation_would_block) {
            auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, vorl::asTuple);
            if (!wec || listing.Stopped()) continue;
            ec = wec;
        }
        Log().Print(vorl::ErrorText(ec));
        if (!IsTransientAcceptError(ec)) co_return;
        timer.expires_after(pause);
        co_await timer.async_wait(vorl::asTuple);
        pause = std::min<std::chrono::milliseconds>(pause * 2, longestPause);
    }
}

}  // namespace tunnel
