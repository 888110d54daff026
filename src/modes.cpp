/*
 * Builds a mode's object on the calling thread, then spawns its Run() coroutine on the workers.
 * The lambda keeps a copy of the handle because the local one goes when the function returns;
 * detached discards how Run() ended.
 */
#include "modes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client.hpp"
#include "redir.hpp"
#include "server.hpp"

namespace tunnel {

void StartServer(std::shared_ptr<const Config> cfg, std::shared_ptr<vorl::Config> vorlCfg, Workers& workers) {
    auto server = NewTunnelServer(std::move(cfg), std::move(vorlCfg), workers);
    asio::co_spawn(
        workers.Next(), [server]() { return server->Run(); }, asio::detached);
}

void StartClient(const Service& service, std::shared_ptr<const Config> cfg, std::shared_ptr<vorl::Config> vorlCfg,
                 Workers& workers) {
    auto client = NewTunnelClient(service.LocalAddr, service.RemoteAddr, std::move(cfg), std::move(vorlCfg), workers);
    asio::co_spawn(
        workers.Next(), [client]() { return client->Run(); }, asio::detached);
}

void StartRedirect(std::shared_ptr<const Config> cfg, std::shared_ptr<vorl::Config> vorlCfg, Workers& workers) {
    // cfg is copied, not moved: the same call reads cfg->RedirServerAddr, and argument evaluation
    // order is unspecified.
    auto redir = NewRedirClient(cfg->RedirServerAddr, cfg, std::move(vorlCfg), workers);
    asio::co_spawn(
        workers.Next(), [redir]() { return redir->Run(); }, asio::detached);
}

}  // namespace tunnel
