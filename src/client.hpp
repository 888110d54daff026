// Client mode: one TunnelClient per configured service carries every local
// connection as one stream to the server, through a pool of sessions made on
// first use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "config.hpp"
#include "error.hpp"
#include "relay.hpp"
#include "utils.hpp"
#include "vorl/mux.hpp"
#include "vorl/pool.hpp"
#include "vorl/stream.hpp"

namespace tunnel {

// The pool of one client, made by the first connection that needs it, and the
// way streams to a target are opened through it. Shared by the tunnel client
// and the redirect client.
class ServerDialer {
public:
    ServerDialer(std::shared_ptr<const Config> cfg, std::shared_ptr<vorl::Config> vorlCfg, Workers& workers)
        : cfg_(std::move(cfg)), vorlCfg_(std::move(vorlCfg)), workers_(workers) {}

    struct Result {
        std::shared_ptr<vorl::Stream> stream;
        Error err;
    };
    // A stream through the server that begins with the tunnel header for
    // target. The stream belongs to its session's executor.
    asio::awaitable<Result> dialViaServer(std::string target);

private:
    asio::awaitable<std::pair<std::shared_ptr<vorl::Pool>, Error>> getPool();

    std::shared_ptr<const Config> cfg_;
    std::shared_ptr<vorl::Config> vorlCfg_;
    Workers& workers_;
    vorl::SharedCell<vorl::Pool> pool_;
    std::mutex lock_;  // guards storing pool_
};

// Relays an accepted local connection and a stream on the stream's executor.
void RelayOnStreamExecutor(AcceptedConn local, std::shared_ptr<vorl::Stream> stream);

class TunnelClient : public std::enable_shared_from_this<TunnelClient> {
public:
    TunnelClient(std::string local, std::string remote, std::shared_ptr<const Config> cfg,
                 std::shared_ptr<vorl::Config> vorlCfg, Workers& workers)
        : local_(std::move(local)), remote_(std::move(remote)), dialer_(std::move(cfg), std::move(vorlCfg), workers),
          workers_(workers) {}

    // Listens on the local address (a failure ends the process) and accepts
    // until an error that does not pass.
    asio::awaitable<void> Run();

private:
    asio::awaitable<void> processConn(AcceptedConn conn);

    std::string local_;
    std::string remote_;
    ServerDialer dialer_;
    Workers& workers_;
};

std::shared_ptr<TunnelClient> NewTunnelClient(std::string local, std::string remote,
                                              std::shared_ptr<const Config> cfg,
                                              std::shared_ptr<vorl::Config> vorlCfg, Workers& workers);

}  // namespace tunnel
