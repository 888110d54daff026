#include "vorl/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "vorl/util.hpp"

namespace vorl {

namespace {

using tcp = asio::ip::tcp;

// Whether the server answers a ping on the session before deadline: the
// proof that a plain link reaches a server that speaks. A session that got no
// answer in time is closed, which also ends its ping. The watch and the ping
// run on the session's executor, one after the other.
asio::awaitable<error_code> answersPing(std::shared_ptr<Session> session, Clock::time_point deadline) {
    struct watch {
        bool settled = false;  // the ping ended: the watch has nothing more to do
        bool late = false;     // the deadline came first and closed the session
    };
    auto w = std::make_shared<watch>();
    asio::steady_timer bound(co_await asio::this_coro::executor, deadline);
    auto closeWhenLate = [session, w](error_code ec) {
        if (ec || w->settled) return;
        w->late = true;
        session->Close();
    };
    bound.async_wait(closeWhenLate);
    auto rtt = co_await session->Ping();
    w->settled = true;
    bound.cancel();
    if (w->late) co_return Errc::ioTimeout;
    if (!rtt) co_return rtt.error();
    co_return error_code{};
}

// Connects to target within timeout and makes a client session over the
// connection; a TLS handshake checks serverName unless the config names the
// server, and over a plain link the server answers a ping within the same
// time-out. Runs on the executor the new session will live on, so that the
// socket is made and handed over there.
asio::awaitable<SessionResult> dialSession(tcp::endpoint target, std::string serverName,
                                           std::shared_ptr<Config> config, Clock::duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + timeout;
    tcp::socket socket(ex);
    asio::steady_timer timer(ex, deadline);
    auto [order, ec, timerEc] = co_await asio::experimental::make_parallel_group(
                                    socket.async_connect(target, asio::deferred), timer.async_wait(asio::deferred))
                                    .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1) co_return Errc::ioTimeout;
    if (ec) co_return ec;
    // Best effort, as for every other connection: the link works without them.
    SetTcpOptions(socket);
    Link conn = ToSessionSocket(std::move(socket));
    const bool plain = !config->Tls;
    if (!plain) {
        auto link = co_await config->Tls->Handshake(std::move(conn.Sock()), tlsHandshakeTimeout, std::move(serverName));
        if (!link) co_return link.error();
        conn = std::move(*link);
    }
    auto session = Client(conn, std::move(config));
    if (!session) {
        error_code ignored;
        conn.close(ignored);
        co_return session.error();
    }
    // The pool only opens streams: once the server goes away the session has
    // no use beyond the streams it carries.
    (*session)->CloseWhenGoneAwayAndIdle();
    if (plain) {
        if (auto ec = co_await answersPing(*session, deadline)) {
            (*session)->Close();
            co_return ec;
        }
    }
    co_return std::move(session);
}

// A session that takes new streams.
bool usable(const Session& s) { return !s.IsClosed() && !s.StreamIDExhausted() && !s.RemoteGoAway(); }

// Waits for n's token; ends early when the wait is cancelled.
asio::awaitable<void> notified(Notify& n) {
    while (!n.Take()) {
        co_await n.Posted({});
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

// Opens a stream on the session's own executor.
asio::awaitable<StreamResult> openOn(std::shared_ptr<Session> session, FirstWrites first, const OpenWaitWatch& watch) {
    co_return co_await asio::co_spawn(session->GetExecutor(), session->OpenStream(first, watch), asio::use_awaitable);
}

}  // namespace

Pool::Pool(std::vector<Server> servers, std::shared_ptr<Config> config, int64_t size, ExecutorChooser chooser)
    : size_(size),
      reachable_(std::min<uint64_t>(uint64_t(size), uint64_t(1) << 32)),
      servers_(std::move(servers)),
      config_(std::move(config)),
      blocks_(std::make_unique<std::atomic<slot*>[]>(size_t((reachable_ + slotsPerBlock - 1) / slotsPerBlock))),
      chooser_(std::move(chooser)) {}

uint32_t Pool::blockLength(size_t b) const {
    return uint32_t(std::min<uint64_t>(slotsPerBlock, reachable_ - uint64_t(b) * slotsPerBlock));
}

Pool::slot* Pool::findSlot(uint32_t i) const {
    slot* block = blocks_[i / slotsPerBlock].load(std::memory_order_acquire);
    return block ? &block[i % slotsPerBlock] : nullptr;
}

Pool::slot& Pool::makeSlot(uint32_t i) {
    if (slot* s = findSlot(i)) return *s;
    const size_t b = i / slotsPerBlock;
    const uint32_t length = blockLength(b);
    auto block = std::make_unique<slot[]>(length);
    // Slot i starts on server i mod n.
    for (uint32_t k = 0; k < length; k++) block[k].server = uint32_t((uint64_t(b) * slotsPerBlock + k) % servers_.size());
    blocks_[b].store(block.get(), std::memory_order_release);
    made_.push_back(std::move(block));
    return made_.back()[i % slotsPerBlock];
}

asio::awaitable<Pool::taken> Pool::takeSession(bool advance, uint32_t slot, const GiveUp& giveUp,
                                               const OpenWaitWatch& watch) {
    if (advance) {
        const uint32_t n = rr_.fetch_add(1) + 1u;
        // The same as modulo in 32 bits for every size a slot index can reach.
        slot = uint32_t(n % uint64_t(size_));
    }
    const Pool::slot* s = findSlot(slot);
    auto seen = s ? s->session.load() : nullptr;
    if (seen && usable(*seen)) co_return taken{slot, std::move(seen), {}};
    co_return co_await waitForDial(slot, giveUp, watch);
}

asio::awaitable<Pool::taken> Pool::waitForDial(uint32_t slot, const GiveUp& giveUp, const OpenWaitWatch& watch) {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<dialWaiter>(ex);
    std::shared_ptr<dial> d;
    bool start = false;
    uint32_t first = 0;
    bool moveOn = false;
    {
        std::lock_guard guard(lock_);
        Pool::slot& s = makeSlot(slot);
        // Another open may have refilled the slot since the first look.
        auto now = s.session.load();
        if (now && usable(*now)) co_return taken{slot, std::move(now), {}};
        // A session that died, or whose server is going away, sends the slot
        // on to the next server; one that only ran out of stream IDs does not.
        moveOn = servers_.size() > 1 && now && (now->IsClosed() || now->RemoteGoAway());
        // A dead session goes at once; one that only takes no new streams
        // stays until its replacement is there.
        if (now && now->IsClosed()) s.session.store(nullptr);
        d = s.dialing;
        if (!d) {
            d = std::make_shared<dial>();
            s.dialing = d;
            start = true;
            if (moveOn) s.server = uint32_t((s.server + 1) % servers_.size());
            first = s.server;
        }
        d->waiters.push_back(waiter);
    }
    if (start) startDial(slot, d, first, moveOn);
    if (watch) watch(false);

    bool gaveUp = false;
    if (giveUp) {
        auto [order, dialEx, giveUpEx] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, notified(waiter->woken), asio::deferred),
                                                             asio::co_spawn(ex, giveUp(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::deferred);
        gaveUp = order[0] == 1;
    } else {
        co_await notified(waiter->woken);
    }

    std::lock_guard guard(lock_);
    if (gaveUp) {
        std::erase(d->waiters, waiter);
        co_return taken{slot, nullptr, Errc::gaveUp};
    }
    co_return taken{slot, d->session, d->err};
}

void Pool::startDial(uint32_t slot, std::shared_ptr<dial> d, uint32_t first, bool backoff) {
    // The pool outlives the dial: the completion handler holds it.
    asio::co_spawn(chooser_(), dialFrom(first, backoff),
                   [self = shared_from_this(), slot, d, first](std::exception_ptr e, dialOutcome r) {
                       // The waiters must hear of the dial whatever became of it.
                       if (e) r = dialOutcome{nullptr, asio::error::operation_aborted, first};
                       self->finishDial(slot, *d, std::move(r));
                   });
}

asio::awaitable<Pool::dialOutcome> Pool::dialFrom(uint32_t first, bool backoff) {
    auto ex = co_await asio::this_coro::executor;
    const auto n = uint32_t(servers_.size());
    dialOutcome out;
    for (uint32_t k = 0; k < n; k++) {
        out.server = (first + k) % n;
        if (k > 0 || backoff) {
            asio::steady_timer pause(ex, redialBackoff_);
            co_await pause.async_wait(asTuple);
        }
        const Server& s = servers_[out.server];
        auto session = co_await dialSession(s.addr, s.host, config_, dialTimeout_);
        if (session) {
            out.session = std::move(*session);
            out.err = {};
            break;
        }
        out.err = session.error();
        if (config_->Observer) config_->Observer->PoolDialFailed(out.err);
    }
    if (config_->Observer) config_->Observer->PoolDialEnded(out.session != nullptr);
    co_return out;
}

void Pool::finishDial(uint32_t slot, dial& d, dialOutcome outcome) {
    std::vector<std::shared_ptr<dialWaiter>> waiters;
    {
        std::lock_guard guard(lock_);
        Pool::slot& s = makeSlot(slot);
        // The slot's only writer while the dial was in flight: what it holds is
        // what the dial was meant to replace. A failed dial leaves it as it is
        // and sends the slot on past the server it tried last.
        if (outcome.session) {
            if (s.session.load() && config_->Observer) config_->Observer->PoolRedialed();
            s.session.store(outcome.session);
            s.server = outcome.server;
        } else {
            s.server = uint32_t((outcome.server + 1) % servers_.size());
        }
        d.session = std::move(outcome.session);
        d.err = outcome.err;
        s.dialing = nullptr;
        waiters.swap(d.waiters);
    }
    for (auto& w : waiters) {
        asio::post(w->ex, [w] { w->woken.Post(); });
    }
}

asio::awaitable<StreamResult> Pool::OpenStream(GiveUp giveUp, FirstWrites firstWrites, OpenWaitWatch watch) {
    taken first = co_await takeSession(true, 0, giveUp, watch);
    if (first.err) co_return first.err;
    auto opened = co_await openOn(first.session, firstWrites, watch);
    const bool replaced =
        first.session->StreamIDExhausted() || first.session->RemoteGoAway() || first.session->IsClosed();
    if (opened || !replaced) co_return std::move(opened);

    // Others took the last stream IDs meanwhile, or the server went away or
    // its session died: once more, on the same slot.
    taken again = co_await takeSession(false, first.slot, giveUp, watch);
    if (again.err) co_return again.err;
    co_return co_await openOn(again.session, firstWrites, watch);
}

asio::awaitable<boost::system::result<std::shared_ptr<Conn>>> Pool::Open(GiveUp giveUp) {
    auto stream = co_await OpenStream(std::move(giveUp));
    if (!stream) co_return stream.error();
    co_return std::shared_ptr<Conn>(std::move(*stream));
}

void Pool::Close() {
    const size_t blocks = size_t((reachable_ + slotsPerBlock - 1) / slotsPerBlock);
    for (size_t b = 0; b < blocks; b++) {
        const slot* block = blocks_[b].load(std::memory_order_acquire);
        if (!block) continue;
        for (uint32_t k = 0; k < blockLength(b); k++) {
            auto s = block[k].session.load();
            if (s && !s->IsClosed()) s->Close();
        }
    }
}

asio::awaitable<boost::system::result<std::shared_ptr<Pool>>> NewPool(std::vector<std::string> serverAddrs,
                                                                      std::shared_ptr<Config> config, int64_t size,
                                                                      ExecutorChooser chooser,
                                                                      ResolveFailed unresolved) {
    if (size < 1) co_return Errc::poolSizeTooSmall;
    if (serverAddrs.empty()) co_return Errc::noServers;

    auto ex = co_await asio::this_coro::executor;
    std::vector<HostPort> addrs(serverAddrs.size());
    for (size_t i = 0; i < addrs.size(); i++) {
        if (auto ec = SplitHostPort(serverAddrs[i], addrs[i])) co_return ec;
    }
    std::vector<Pool::Server> servers;
    error_code lastFailure;
    for (const HostPort& hp : addrs) {
        tcp::resolver resolver(ex);
        auto [ec, results] = co_await resolver.async_resolve(hp.host, hp.port, asTuple);
        if (!ec && results.empty()) ec = asio::error::host_not_found;
        if (ec) {
            lastFailure = ec;
            if (unresolved) unresolved(hp.host, ec);
            continue;
        }
        Pool::Server server{ChooseEndpoint(results, hp.bracketed), hp.host};
        servers.push_back(std::move(server));
    }
    if (servers.empty()) co_return lastFailure;

    if (!chooser) chooser = [ex] { return ex; };
    co_return std::make_shared<Pool>(std::move(servers), std::move(config), size, std::move(chooser));
}

}  // namespace vorl
