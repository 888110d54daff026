#include "redir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "listen.hpp"
#include "service.hpp"

namespace tunnel {

DestResult getDestAddr(const AcceptedConn& conn) { return getDestAddrOf(conn.Fd()); }

std::shared_ptr<RedirClient> NewRedirClient(std::string local, std::shared_ptr<const Config> cfg,
                                            std::shared_ptr<vorl::Config> vorlCfg, Workers& workers) {
    return std::make_shared<RedirClient>(std::move(local), std::move(cfg), std::move(vorlCfg), workers);
}

asio::awaitable<void> RedirClient::Run() {
    tcp::acceptor acceptor = ListenOrExit(co_await asio::this_coro::executor, local_);
    ListenerUp();
    Log().Printf("Redir Server Listen on: {}", local_);
    // A connection's task only finds its destination and opens its stream
    // here: the relay moves to the stream's executor.
    auto ex = acceptor.get_executor();
    // Named: GCC 12 destroys a closure temporary of a co_await expression twice.
    std::function<void(AcceptedConn)> serve = [self = shared_from_this(), ex](AcceptedConn conn) {
        asio::co_spawn(ex, self->processConn(std::move(conn)), asio::detached);
    };
    co_await AcceptLoop(acceptor, std::move(serve), true, dialer_.LimitWaitingOpens(ex));
    ListenerDown();
}

asio::awaitable<void> RedirClient::processConn(AcceptedConn conn) {
    auto self = shared_from_this();
    auto dest = getDestAddr(conn);
    if (!dest) {
        conn.Abort();
        // One limit for the process: each redirected connection can cause it.
        static vorl::LineLimit limit;
        Log().PrintfLimited(limit, "", "Cannot get destination address: {}", vorl::ErrorText(dest.error()));
        co_return;
    }
    co_await dialer_.RelayViaServer(std::move(conn), std::move(*dest));
}

}  // namespace tunnel
