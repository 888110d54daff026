#include "modes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "server.hpp"

namespace tunnel {

void StartServer(std::shared_ptr<const Config> cfg, std::shared_ptr<vorl::Config> vorlCfg, Workers& workers) {
    auto server = NewTunnelServer(std::move(cfg), std::move(vorlCfg), workers);
    asio::co_spawn(
        workers.Next(), [server]() { return server->Run(); }, asio::detached);
}

// NOT BUILT YET: client and redirect modes.
void StartClient(const Service&, std::shared_ptr<const Config>, std::shared_ptr<vorl::Config>, Workers&) {}

void StartRedirect(std::shared_ptr<const Config>, std::shared_ptr<vorl::Config>, Workers&) {}

}  // namespace tunnel
