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
using SessionResult = std::pair<std::shared_ptr<Session>, std::error_code>;

class PoolCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "vorl.pool"; }
    std::string message(int ev) const override {
        switch (PoolErrc(ev)) {
        case PoolErrc::sizeTooSmall: return "pool size must be at least 1";
        case PoolErrc::dialTimeout: return "i/o timeout";
        case PoolErrc::gaveUp: return "open given up while waiting for a dial";
        }
        return "unknown error";
    }
};

// Connects to target within timeout and makes a client session over the
// connection. Runs on the executor the new session will live on, so that the
// socket is made and handed over there.
asio::awaitable<SessionResult> dialSession(tcp::endpoint target, std::shared_ptr<Config> config,
                                           Clock::duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    asio::steady_timer timer(ex, timeout);
    auto [order, ec, timerEc] = co_await asio::experimental::make_parallel_group(
                                    socket.async_connect(target, asio::deferred), timer.async_wait(asio::deferred))
                                    .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1) co_return SessionResult{nullptr, PoolErrc::dialTimeout};
    if (ec) co_return SessionResult{nullptr, ec};
    // Best effort, as for every other connection: the link works without them.
    SetTcpOptions(socket);
    Link conn = ToSessionSocket(std::move(socket));
    if (config->Tls) {
        auto [link, herr] = co_await config->Tls->Handshake(std::move(conn.Sock()), tlsHandshakeTimeout);
        if (herr) co_return SessionResult{nullptr, herr};
        conn = std::move(link);
    }
    auto [session, err] = Client(conn, std::move(config));
    if (err) {
        boost::system::error_code ignored;
        conn.close(ignored);
        co_return SessionResult{nullptr, err};
    }
    // The pool only opens streams: once the server goes away the session has
    // no use beyond the streams it carries.
    session->CloseWhenGoneAwayAndIdle();
    co_return SessionResult{std::move(session), {}};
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
asio::awaitable<Pool::StreamResult> openOn(std::shared_ptr<Session> session) {
    co_return co_await asio::co_spawn(session->GetExecutor(), session->OpenStream(), asio::use_awaitable);
}

}  // namespace

const std::error_category& poolCategory() {
    static const PoolCategory c;
    return c;
}

std::error_code make_error_code(PoolErrc e) { return {int(e), poolCategory()}; }

Pool::Pool(tcp::endpoint targetAddr, std::shared_ptr<Config> config, int64_t size, ExecutorChooser chooser)
    : size_(size),
      sessions_(std::make_unique<SharedCell<Session>[]>(size_t(size))),
      targetAddr_(std::move(targetAddr)),
      config_(std::move(config)),
      dials_(std::make_unique<std::shared_ptr<dial>[]>(size_t(size))),
      chooser_(std::move(chooser)) {}

asio::awaitable<Pool::taken> Pool::takeSession(bool advance, uint32_t slot, const GiveUp& giveUp) {
    if (advance) {
        const uint32_t n = rr_.fetch_add(1) + 1u;
        // The same as modulo in 32 bits for every size a slot index can reach.
        slot = uint32_t(n % uint64_t(size_));
    }
    auto seen = sessions_[slot].load();
    if (seen && usable(*seen)) co_return taken{slot, std::move(seen), {}};
    co_return co_await waitForDial(slot, giveUp);
}

asio::awaitable<Pool::taken> Pool::waitForDial(uint32_t slot, const GiveUp& giveUp) {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<dialWaiter>(ex);
    std::shared_ptr<dial> d;
    bool start = false;
    {
        std::lock_guard guard(lock_);
        // Another open may have refilled the slot since the first look.
        auto now = sessions_[slot].load();
        if (now && usable(*now)) co_return taken{slot, std::move(now), {}};
        // A dead session goes at once; one that only takes no new streams
        // stays until its replacement is there.
        if (now && now->IsClosed()) sessions_[slot].store(nullptr);
        d = dials_[slot];
        if (!d) {
            d = std::make_shared<dial>();
            dials_[slot] = d;
            start = true;
        }
        d->waiters.push_back(waiter);
    }
    if (start) startDial(slot, d);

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
        co_return taken{slot, nullptr, PoolErrc::gaveUp};
    }
    co_return taken{slot, d->session, d->err};
}

void Pool::startDial(uint32_t slot, std::shared_ptr<dial> d) {
    asio::co_spawn(chooser_(), dialSession(targetAddr_, config_, dialTimeout_),
                   [self = shared_from_this(), slot, d](std::exception_ptr e, SessionResult r) {
                       // The waiters must hear of the dial whatever became of it.
                       if (e) r = SessionResult{nullptr, make_error_code(asio::error::operation_aborted)};
                       self->finishDial(slot, *d, std::move(r.first), r.second);
                   });
}

void Pool::finishDial(uint32_t slot, dial& d, std::shared_ptr<Session> session, std::error_code err) {
    std::vector<std::shared_ptr<dialWaiter>> waiters;
    {
        std::lock_guard guard(lock_);
        // The slot's only writer while the dial was in flight: what it holds is
        // what the dial was meant to replace. A failed dial leaves it as it is.
        if (session) {
            if (sessions_[slot].load() && config_->Observer) config_->Observer->PoolRedialed();
            sessions_[slot].store(session);
        }
        d.session = std::move(session);
        d.err = err;
        dials_[slot] = nullptr;
        waiters.swap(d.waiters);
    }
    for (auto& w : waiters) {
        asio::post(w->ex, [w] { w->woken.Post(); });
    }
}

asio::awaitable<Pool::StreamResult> Pool::OpenStream(GiveUp giveUp) {
    taken first = co_await takeSession(true, 0, giveUp);
    if (first.err) co_return StreamResult{nullptr, first.err};
    auto [stream, err] = co_await openOn(first.session);
    const bool replaced = first.session->StreamIDExhausted() || first.session->RemoteGoAway();
    if (!err || !replaced) co_return StreamResult{std::move(stream), err};

    // Others took the last stream IDs meanwhile, or the server went away: once
    // more, on the same slot.
    taken again = co_await takeSession(false, first.slot, giveUp);
    if (again.err) co_return StreamResult{nullptr, again.err};
    co_return co_await openOn(again.session);
}

asio::awaitable<std::pair<std::shared_ptr<Conn>, std::error_code>> Pool::Open(GiveUp giveUp) {
    auto [stream, err] = co_await OpenStream(std::move(giveUp));
    co_return std::pair<std::shared_ptr<Conn>, std::error_code>{std::move(stream), err};
}

void Pool::Close() {
    for (int64_t i = 0; i < size_; i++) {
        auto s = sessions_[i].load();
        if (s && !s->IsClosed()) s->Close();
    }
}

asio::awaitable<std::pair<std::shared_ptr<Pool>, std::error_code>> NewPool(std::string serverAddr,
                                                                           std::shared_ptr<Config> config,
                                                                           int64_t size, ExecutorChooser chooser) {
    using Result = std::pair<std::shared_ptr<Pool>, std::error_code>;
    if (size < 1) co_return Result{nullptr, PoolErrc::sizeTooSmall};
    HostPort hp;
    if (auto ec = SplitHostPort(serverAddr, hp)) co_return Result{nullptr, ec};

    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(hp.host, hp.port, asTuple);
    if (ec) co_return Result{nullptr, ec};
    if (results.empty()) co_return Result{nullptr, boost::system::error_code(asio::error::host_not_found)};

    if (!chooser) chooser = [ex] { return ex; };
    co_return Result{std::make_shared<Pool>(ChooseEndpoint(results, hp.bracketed), std::move(config), size, std::move(chooser)),
                     {}};
}

}  // namespace vorl
