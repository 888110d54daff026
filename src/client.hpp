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
#include "listen.hpp"
#include "metrics.hpp"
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
    // The relays count their bytes into bytes; service names the local
    // listener in the line a stream logs at its end.
    ServerDialer(std::string service, std::shared_ptr<const Config> cfg, std::shared_ptr<vorl::Config> vorlCfg,
                 Workers& workers, RelayBytes& bytes)
        : service_(std::move(service)),
          cfg_(std::move(cfg)),
          vorlCfg_(std::move(vorlCfg)),
          workers_(workers),
          bytes_(bytes) {}

    // Carries local through a new stream to target: opens the stream (on
    // failure it logs and aborts local, so that the application reads a
    // reset), then, on the stream's executor, writes the tunnel header and
    // starts the relay.
    asio::awaitable<void> RelayViaServer(AcceptedConn local, std::string target);

    // The bound on opens that are on their way to their session or wait for
    // room among its unacknowledged opens, for the accept loop on acceptorEx
    // to wait in: at the bound, further connections stay in the kernel's
    // backlog instead of each holding an open's state here. Opens that wait
    // for a dial do not count. Call once, before the loop starts.
    ConnLimit* LimitWaitingOpens(const asio::any_io_executor& acceptorEx);

private:
    // The pool, made by the first call that needs it. Each server whose host
    // does not resolve is reported once, as a failed connection naming the
    // host, by the call whose pool is kept; when none resolves, the last of
    // them is the call's error, and the next call tries again.
    asio::awaitable<Result<std::shared_ptr<vorl::Pool>>> getPool();

    std::string service_;
    std::shared_ptr<const Config> cfg_;
    std::shared_ptr<vorl::Config> vorlCfg_;
    Workers& workers_;
    RelayBytes& bytes_;
    std::shared_ptr<ConnLimit> waitingOpens_;
    vorl::SharedCell<vorl::Pool> pool_;
    std::mutex lock_;  // guards storing pool_
};

class TunnelClient : public std::enable_shared_from_this<TunnelClient> {
public:
    TunnelClient(std::string local, std::string remote, std::shared_ptr<const Config> cfg,
                 std::shared_ptr<vorl::Config> vorlCfg, Workers& workers)
        : local_(std::move(local)),
          remote_(std::move(remote)),
          dialer_(local_, std::move(cfg), std::move(vorlCfg), workers, ProcessMetrics().ServiceBytes(local_)) {}

    // Listens on the local address (a failure ends the process) and accepts
    // until an error that does not pass.
    asio::awaitable<void> Run();

private:
    asio::awaitable<void> processConn(AcceptedConn conn);

    std::string local_;
    std::string remote_;
    ServerDialer dialer_;
};

std::shared_ptr<TunnelClient> NewTunnelClient(std::string local, std::string remote,
                                              std::shared_ptr<const Config> cfg,
                                              std::shared_ptr<vorl::Config> vorlCfg, Workers& workers);

}  // namespace tunnel
