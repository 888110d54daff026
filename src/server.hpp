// Server mode: accepts client connections, serves the streams opened in them
// by dialing each stream's target and relaying.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "clients.hpp"
#include "config.hpp"
#include "listen.hpp"
#include "utils.hpp"
#include "vorl/conn.hpp"
#include "vorl/mux.hpp"

namespace tunnel {

// The most TLS handshakes under way at once on the listener; beyond it the
// listener accepts nothing until one ends, and connections wait in the
// kernel's backlog. Each is bounded by the handshake time-out, and one whose
// peer has sent nothing yet holds no TLS state.
inline constexpr size_t tlsHandshakeLimit = 512;

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
public:
    TunnelServer(std::shared_ptr<const Config> cfg, std::shared_ptr<vorl::Config> vorlCfg, Workers& workers)
        : cfg_(std::move(cfg)), vorlCfg_(std::move(vorlCfg)), workers_(workers) {}

    // Listens on ServerAddr (a failure ends the process) and accepts until an
    // error that does not pass; each connection is served on the next worker.
    asio::awaitable<void> Run();

private:
    // handshake: the connection's slot among the handshakes under way (TLS only).
    asio::awaitable<void> processConn(asio::ip::tcp::socket conn, ConnLimit::Slot handshake);
    // peer: the session's client, as the stream's line at its end names it;
    // client: the named client of the session, when there is a clients file.
    asio::awaitable<void> processStream(std::shared_ptr<vorl::Conn> stream, std::string peer,
                                        std::shared_ptr<ClientSession> client);

    std::shared_ptr<const Config> cfg_;
    std::shared_ptr<vorl::Config> vorlCfg_;
    Workers& workers_;
};

std::shared_ptr<TunnelServer> NewTunnelServer(std::shared_ptr<const Config> cfg,
                                              std::shared_ptr<vorl::Config> vorlCfg, Workers& workers);

}  // namespace tunnel
