#include "redir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "relay.hpp"

namespace tunnel {

DestResult getDestAddr(asio::ip::tcp::socket& conn) { return getDestAddrIPv4(conn.native_handle()); }

std::shared_ptr<RedirClient> NewRedirClient(std::string local, std::shared_ptr<const Config> cfg,
                                            std::shared_ptr<vorl::Config> vorlCfg, Workers& workers) {
    return std::make_shared<RedirClient>(std::move(local), std::move(cfg), std::move(vorlCfg), workers);
}

asio::awaitable<void> RedirClient::Run() {
    auto [acceptor, err] = Listen(co_await asio::this_coro::executor, local_);
    if (err) {
        Log().Print(err.Text());
        Exit(1);
    }
    Log().Printf("Redir Server Listen on: {}", local_);
    co_await AcceptLoop(
        acceptor, [this]() -> asio::io_context& { return workers_.Next(); },
        [self = shared_from_this()](asio::ip::tcp::socket conn) {
            auto ex = conn.get_executor();
            asio::co_spawn(ex, self->processConn(std::move(conn)), asio::detached);
        });
}

asio::awaitable<void> RedirClient::processConn(asio::ip::tcp::socket conn) {
    auto self = shared_from_this();
    boost::system::error_code ignored;
    auto dest = getDestAddr(conn);
    if (dest.ec) {
        Log().Printf("Cannot get destination address: {}", vorl::ErrorText(dest.ec));
        conn.close(ignored);
        co_return;
    }
    auto [stream, err] = co_await dialer_.dialViaServer(dest.addr);
    if (err) {
        Log().Printf("Connect to server fail: {}", err.Text());
        conn.close(ignored);
        co_return;
    }
    RelayOnStreamExecutor(std::move(conn), std::move(stream));
}

}  // namespace tunnel
