#include "startup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "protocol.hpp"
#include "vorl/cipher.hpp"

namespace tunnel {

namespace {

// Why addr has no port to dial, or nothing: the port must be a number from 1
// to 65535 or a known service name.
Error dialPortProblem(const std::string& addr) {
    HostPort hp;
    uint16_t port = 0;
    error_code ec = SplitHostPort(addr, hp);
    if (!ec) ec = ResolvePort(hp.port, port);
    if (ec) return ec;
    if (port == 0) return Error(Errc::invalidPort, "port 0 cannot be dialled");
    return {};
}

}  // namespace

Error CheckDialAddress(const std::string& addr) {
    Error problem = dialPortProblem(addr);
    if (!problem) return {};
    return Error(problem.code, fmt::format("dial tcp {}: {}", addr, problem.Text()));
}

Error CheckPoolSize(const Config& cfg) {
    if (cfg.PoolSize <= maxPoolSize) return {};
    return Error(Errc::invalidConfig, fmt::format("{}: {}: {} is above the maximum of {}", cfg.configFile,
                                                  KeyName(cfg, &Config::PoolSize), cfg.PoolSize, maxPoolSize));
}

bool ClientsAuthenticated(const Config& cfg) {
    // Over TLS a client proves the password (no server certificate), a
    // certificate from TLSCA, or a credential of the clients file; a server
    // certificate alone admits anyone.
    if (cfg.Transport == "tls") return cfg.TLSCert.empty() || !cfg.TLSCA.empty() || !cfg.ClientsFile.empty();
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
    // The server dials RemoteAddr for each connection; the service still
    // listens, and its connections are reset.
    if (mode == RunMode::client) {
        for (const Service& service : cfg.Services) {
            if (Error problem = dialPortProblem(service.RemoteAddr)) {
                lines.push_back(fmt::format(
                    "Warning: service LocalAddr {} RemoteAddr {:?}: no usable port ({}): every connection to it will fail",
                    service.LocalAddr, service.RemoteAddr, problem.Text()));
            }
        }
    }
    return lines;
}

}  // namespace tunnel
