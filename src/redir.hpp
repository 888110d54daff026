// Redirect mode: connections that NAT rules diverted to the local listener are
// carried to the destination they were addressed to.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "client.hpp"
#include "redir_linux.hpp"

namespace tunnel {

class RedirClient : public std::enable_shared_from_this<RedirClient> {
public:
    RedirClient(std::string local, std::shared_ptr<const Config> cfg, std::shared_ptr<vorl::Config> vorlCfg,
                Workers& workers)
        : local_(std::move(local)),
          dialer_(local_, std::move(cfg), std::move(vorlCfg), workers, ProcessMetrics().ServiceBytes(local_)) {}

    // Listens on RedirServerAddr (a failure ends the process) and accepts
    // until an error that does not pass.
    asio::awaitable<void> Run();

private:
    asio::awaitable<void> processConn(AcceptedConn conn);

    std::string local_;
    ServerDialer dialer_;
};

// The original destination of an accepted connection.
DestResult getDestAddr(const AcceptedConn& conn);

std::shared_ptr<RedirClient> NewRedirClient(std::string local, std::shared_ptr<const Config> cfg,
                                            std::shared_ptr<vorl::Config> vorlCfg, Workers& workers);

}  // namespace tunnel
