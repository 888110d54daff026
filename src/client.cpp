#include "client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol.hpp"
#include "relay.hpp"

namespace tunnel {

namespace {

// The pool size of a client: PoolSize, or 100 when it is 0.
constexpr int64_t defaultPoolSize = 100;

}  // namespace

asio::awaitable<std::pair<std::shared_ptr<vorl::Pool>, Error>> ServerDialer::getPool() {
    if (auto pool = pool_.load()) co_return std::pair{pool, Error{}};
    int64_t size = cfg_->PoolSize == 0 ? defaultPoolSize : cfg_->PoolSize;
    auto [fresh, ec] = co_await vorl::NewPool(cfg_->ServerAddr, vorlCfg_, size,
                                              [this] { return workers_.Next().get_executor(); });
    if (ec) co_return std::pair{std::shared_ptr<vorl::Pool>{}, Error(ec)};
    std::shared_ptr<vorl::Pool> kept;
    {
        std::lock_guard lock(lock_);
        kept = pool_.load();
        if (!kept) {
            pool_.store(fresh);
            kept = fresh;
        }
    }
    if (kept != fresh) fresh->Close();  // another connection stored its pool first
    co_return std::pair{kept, Error{}};
}

asio::awaitable<ServerDialer::Result> ServerDialer::dialViaServer(std::string target) {
    auto [pool, perr] = co_await getPool();
    if (perr) co_return Result{nullptr, perr};
    auto [conn, ec] = co_await pool->OpenStream();
    if (ec) co_return Result{nullptr, Error(ec)};
    auto stream = conn;

    // The header is written on the stream's own executor.
    auto finish = [stream, target]() -> asio::awaitable<Error> {
        auto header = co_await EncodeTunnelHeader(stream->GetExecutor(), target);
        if (header.err) {
            stream->Close();
            co_return header.err;
        }
        // A failed write shows up in the relay that follows.
        co_await stream->Write(std::as_bytes(std::span(header.bytes)));
        co_return Error{};
    };
    Error err = co_await asio::co_spawn(stream->GetExecutor(), finish(), asio::use_awaitable);
    if (err) co_return Result{nullptr, err};
    co_return Result{stream, {}};
}

void RelayOnStreamExecutor(AcceptedConn local, std::shared_ptr<vorl::Stream> stream) {
    auto ex = stream->GetExecutor();
    auto socket = local.Bind(ex);
    if (!socket.is_open()) {
        asio::co_spawn(ex, [stream]() -> asio::awaitable<void> { stream->Close(); co_return; }, asio::detached);
        return;
    }
    auto conn = std::make_shared<TcpConn>(std::move(socket));
    asio::co_spawn(ex, ProxyPipe(std::move(conn), std::move(stream)), asio::detached);
}

std::shared_ptr<TunnelClient> NewTunnelClient(std::string local, std::string remote,
                                              std::shared_ptr<const Config> cfg,
                                              std::shared_ptr<vorl::Config> vorlCfg, Workers& workers) {
    return std::make_shared<TunnelClient>(std::move(local), std::move(remote), std::move(cfg), std::move(vorlCfg),
                                          workers);
}

asio::awaitable<void> TunnelClient::Run() {
    auto [acceptor, err] = Listen(co_await asio::this_coro::executor, local_);
    if (err) {
        Log().Print(err.Text());
        Exit(1);
    }
    Log().Printf("Listen on: {} Remote server: {}", local_, remote_);
    co_await AcceptLoop(acceptor, [self = shared_from_this()](AcceptedConn conn) {
        asio::co_spawn(self->workers_.Next(), self->processConn(std::move(conn)), asio::detached);
    });
}

asio::awaitable<void> TunnelClient::processConn(AcceptedConn conn) {
    auto self = shared_from_this();
    auto [stream, err] = co_await dialer_.dialViaServer(remote_);
    if (err) {
        Log().Printf("Connect to server fail: {}", err.Text());
        co_return;  // the local connection closes with conn
    }
    RelayOnStreamExecutor(std::move(conn), std::move(stream));
}

}  // namespace tunnel
