#include "startup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "protocol.hpp"
#include "vorl/cipher.hpp"

namespace tunnel {

Error CheckDialAddress(const std::string& addr) {
    HostPort hp;
    uint16_t port = 0;
    error_code ec = SplitHostPort(addr, hp);
    if (!ec) ec = ResolvePort(hp.port, port);
    if (ec) return InContext("dial tcp " + addr, ec);
    return {};
}

bool ClientsAuthenticated(const Config& cfg) {
    // Over TLS a client proves the password (no server certificate) or a
    // certificate from TLSCA; a server certificate alone admits anyone.
    if (cfg.Transport == "tls") return cfg.TLSCert.empty() || !cfg.TLSCA.empty();
    return !cfg.Cipher.empty();
}

std::vector<std::string> SettingsWarnings(const Config& cfg, RunMode mode, bool whiteListInForce) {
    std::vector<std::string> lines;
    const auto& ciphers = vorl::CipherTable();
    if (!cfg.Cipher.empty() && !ciphers.contains(cfg.Cipher)) {
        std::vector<std::string_view> known;
        for (const auto& entry : ciphers) known.push_back(entry.first);
        lines.push_back(fmt::format("Warning: unknown Cipher {:?} (known: {}): every stream will fail", cfg.Cipher,
                                    fmt::join(known, ", ")));
    }
    if (mode == RunMode::server) {
        if (!whiteListInForce && !ClientsAuthenticated(cfg)) {
            lines.push_back(
                "Warning: no white list and no client authentication (Transport \"tls\" or Cipher): the server relays to any target for "
                "anyone who can reach it");
        }
        return lines;
    }
    if (cfg.ServerAddr.empty() && cfg.ServerAddrs.empty()) {
        lines.push_back("Warning: no ServerAddr: every connection to the server will fail");
    }
    if (cfg.PoolSize < 0) {
        lines.push_back(
            fmt::format("Warning: PoolSize {} is below 0: every connection to the server will fail", cfg.PoolSize));
    }
    if (mode == RunMode::client && cfg.Services.empty()) {
        lines.push_back("Warning: no Services: client mode listens for nothing");
    }
    return lines;
}

}  // namespace tunnel
