#include "vorl/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
        }
        return "unknown error";
    }
};

// Runs on the executor the new session will live on, so that the socket is
// made and handed over there.
asio::awaitable<SessionResult> dialSession(tcp::endpoint target, std::shared_ptr<Config> config) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(target, asTuple);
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
    co_return SessionResult{std::move(session), {}};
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
      chooser_(std::move(chooser)) {}

asio::awaitable<SessionResult> Pool::createSession() {
    co_return co_await asio::co_spawn(chooser_(), dialSession(targetAddr_, config_), asio::use_awaitable);
}

asio::awaitable<Pool::taken> Pool::takeSession(bool advance, uint32_t slot) {
    if (advance) {
        const uint32_t n = rr_.fetch_add(1) + 1u;
        // The same as modulo in 32 bits for every size a slot index can reach.
        slot = uint32_t(n % uint64_t(size_));
    }
    auto& cell = sessions_[slot];
    const std::shared_ptr<Session> seen = cell.load();

    if (!seen || seen->IsClosed()) {
        // Dead or empty. Another task may have refilled the slot since the look
        // above; its session is kept, not thrown out of the slot unclosed.
        std::shared_ptr<Session> refilled;
        {
            std::lock_guard guard(lock_);
            auto now = cell.load();
            if (now && !now->IsClosed()) {
                refilled = std::move(now);
            } else {
                cell.store(nullptr);
            }
        }
        if (refilled) co_return taken{slot, std::move(refilled), {}};

        auto [fresh, err] = co_await createSession();
        if (err) co_return taken{slot, nullptr, err};
        std::shared_ptr<Session> result;
        {
            std::lock_guard guard(lock_);
            result = cell.load();
            if (!result) {
                cell.store(fresh);
                result = fresh;
            }
        }
        if (result != fresh) fresh->Close();
        co_return taken{slot, std::move(result), {}};
    }

    if (seen->StreamIDExhausted()) {
        // The old session keeps carrying its streams; its keepalive closes it
        // once none is left.
        auto [fresh, err] = co_await createSession();
        if (err) co_return taken{slot, nullptr, err};
        std::shared_ptr<Session> result;
        {
            std::lock_guard guard(lock_);
            result = cell.load();
            if (!result || result == seen) {
                cell.store(fresh);
                result = fresh;
            }
        }
        if (result != fresh) fresh->Close();
        co_return taken{slot, std::move(result), {}};
    }

    co_return taken{slot, seen, {}};
}

asio::awaitable<Pool::StreamResult> Pool::OpenStream() {
    taken first = co_await takeSession(true, 0);
    if (first.err) co_return StreamResult{nullptr, first.err};
    auto [stream, err] = co_await openOn(first.session);
    if (!err || !first.session->StreamIDExhausted()) co_return StreamResult{std::move(stream), err};

    // Others took the last stream IDs meanwhile: once more, on the same slot.
    taken again = co_await takeSession(false, first.slot);
    if (again.err) co_return StreamResult{nullptr, again.err};
    co_return co_await openOn(again.session);
}

asio::awaitable<std::pair<std::shared_ptr<Conn>, std::error_code>> Pool::Open() {
    auto [stream, err] = co_await OpenStream();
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
