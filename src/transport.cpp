/*
 * Turns the transport settings into a TLS context and words the failures of the handshakes made
 * with it. PrepareTransport checks the settings in order, stops at the first problem and returns
 * its text, an empty string meaning success; the context is stored in the session configuration
 * only after every check has passed. When a handshake fails later, LogHandshakeFailure counts it
 * and, if the line limit admits it, logs the text that TlsFailureText builds from the error and
 * the same settings.
 */
#include "transport.hpp"

#include "metrics.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "clients.hpp"
#include "utils.hpp"
#include "vorl/const.hpp"
#include "vorl/link.hpp"

namespace tunnel {

namespace {

constexpr std::string_view transportTls = "tls";

// Why the file at path can't be read, or empty.
std::string unreadable(const std::string& path) {
    // A real open tests what this process may read at this moment, and errno still holds the cause
    // when the error text is made.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PathError("open", path, errno).Text();
    ::close(fd);
    return {};
}

// The order of the cases follows what the server accepts: a clients file comes first, then a
// certificate, and the password's key only when neither is set. psk matters only for the client's
// line.
std::string describe(const Config& cfg, bool server, bool psk) {
    if (server && !cfg.ClientsFile.empty()) {
        std::string s = fmt::format("Transport: TLS 1.3, clients named in {}", cfg.ClientsFile);
        if (!cfg.TLSCert.empty()) s += fmt::format(", certificate {}", cfg.TLSCert);
        if (!cfg.TLSCA.empty()) s += fmt::format(", client certificates verified against {}", cfg.TLSCA);
        return s;
    }
    if (server && !cfg.TLSCert.empty()) {
        std::string s = fmt::format("Transport: TLS 1.3, certificate {}", cfg.TLSCert);
        if (!cfg.TLSCA.empty()) s += fmt::format(", client certificates verified against {}", cfg.TLSCA);
        return s;
    }
    if (server) return "Transport: TLS 1.3, pre-shared key from Password";
    return fmt::format("Transport: TLS 1.3, server authenticated by {}certificate (CA {})",
                       psk ? "pre-shared key from Password or " : "", cfg.TLSCA.empty() ? "system store" : cfg.TLSCA);
}

}  // namespace

// Start-up step for both modes. An empty result with an empty Transport means plain connections:
// Tls is then left as it was, and the certificate, key and CA settings are not looked at.
std::string PrepareTransport(Config& cfg, bool server) {
    const std::string& file = cfg.configFile;
    auto problem = [&](ConfigField field, const std::string& what) {
        return fmt::format("{}: {}: {}", file, KeyName(cfg, field), what);
    };

    // Must come before the return for an empty Transport; after it, a server with a clients file
    // and no TLS would start without asking clients for any proof.
    if (server && !cfg.ClientsFile.empty() && cfg.Transport != transportTls) {
        return problem(&Config::ClientsFile, fmt::format("needs {} \"tls\"", KeyName(cfg, &Config::Transport)));
    }
    if (cfg.Transport.empty()) {
        if (!cfg.Cipher.empty()) {
            Log().Printf(
                "Warning: {} {} seals stream payloads only and protects neither their confidentiality nor their "
                "integrity; {} \"tls\" does",
                KeyName(cfg, &Config::Cipher), cfg.Cipher, KeyName(cfg, &Config::Transport));
        }
        return {};
    }
    if (cfg.Transport != transportTls) {
        return problem(&Config::Transport, fmt::format("unknown transport \"{}\" (use \"\" or \"tls\")", cfg.Transport));
    }

    const bool serverCert = server && !cfg.TLSCert.empty();
    const bool named = server && !cfg.ClientsFile.empty();
    // A server needs something to authenticate with: the password's key, a certificate or a
    // clients file. A client with none of them passes, since it can still verify the server's
    // certificate.
    if (server && cfg.Password.empty() && !serverCert && !named) {
        return problem(&Config::Transport,
                       fmt::format("\"tls\" needs {} or {}", KeyName(cfg, &Config::Password),
                                   KeyName(cfg, &Config::TLSCert)));
    }
    // The two differ only when exactly one is set; the problem is then reported under the key that
    // is missing, and the text names the one that is present.
    if (cfg.TLSCert.empty() != cfg.TLSKey.empty()) {
        return cfg.TLSKey.empty() ? problem(&Config::TLSKey, fmt::format("missing; {} {} needs its key",
                                                                             KeyName(cfg, &Config::TLSCert), cfg.TLSCert))
                                  : problem(&Config::TLSCert, fmt::format("missing; {} {} needs its certificate",
                                                                               KeyName(cfg, &Config::TLSKey), cfg.TLSKey));
    }
    // Tried before the context is built, so that a missing or forbidden file is reported with its
    // key, its path and the system's reason.
    for (std::string Config::*key : {&Config::TLSCert, &Config::TLSKey, &Config::TLSCA}) {
        const std::string& path = cfg.*key;
        if (path.empty()) continue;
        if (std::string why = unreadable(path); !why.empty()) return problem(key, why);
    }

    vorl::TlsSettings settings;
    settings.CertFile = cfg.TLSCert;
    settings.KeyFile = cfg.TLSKey;
    settings.CAFile = cfg.TLSCA;
    // Empty: each handshake checks the host of the server address it dialled.
    settings.ServerName = cfg.TLSServerName;
    // The client's name takes part only in deriving a key from the password, so without a password
    // it would have no effect.
    if (!server && !cfg.ClientName.empty() && cfg.Password.empty()) {
        return problem(&Config::ClientName, fmt::format("needs {}", KeyName(cfg, &Config::Password)));
    }
    if (!server && !cfg.ClientName.empty() && !IsClientName(cfg.ClientName)) {
        return problem(&Config::ClientName, fmt::format("must be 1 to {} of the letters A-Z a-z, digits and . _ -",
                                                        maxClientNameLength));
    }
    // A server that has a certificate, or names its clients, does not take
    // the one key: no need to derive it.
    const bool psk = !cfg.Password.empty() && !serverCert && !named;
    // Three outcomes: a client with a name and a password derives its key from both and presents
    // the name as identity; a client without a name, or a server with only a password, derives it
    // from the password alone; a server with a certificate or a clients file gets no fixed key
    // here.
    if (psk && !server && !cfg.ClientName.empty()) {
        settings.PskIdentity = cfg.ClientName;
        settings.Psk = vorl::DeriveNamedPsk(cfg.ClientName, cfg.Password);
    } else if (psk) {
        settings.Psk = vorl::DerivePsk(cfg.Password);
    }
    // With a clients file the key depends on the name the client presents, so the context is given
    // a lookup instead of one key.
    if (named) settings.LookupPsk = LookupClientKey;

    auto made = vorl::NewTlsContext(settings, !server);
    if (!made) {
        const vorl::TlsSettingError failed = made.error();
        std::string why = vorl::ErrorText(failed.code);
        // The failed setting selects the configuration key to blame, so the user sees the file at
        // fault; a failure tied to no file is reported under Transport.
        switch (failed.setting) {
        case vorl::TlsSetting::cert: return problem(&Config::TLSCert, fmt::format("{}: {}", cfg.TLSCert, why));
        case vorl::TlsSetting::key: return problem(&Config::TLSKey, fmt::format("{}: {}", cfg.TLSKey, why));
        case vorl::TlsSetting::ca: return problem(&Config::TLSCA, fmt::format("{}: {}", cfg.TLSCA, why));
        case vorl::TlsSetting::none: return problem(&Config::Transport, why);
        }
    }

    // Nothing below returns a problem: what remains is storing the context and logging.
    auto vorlCfg = cfg.GetVorlConfig();
    vorlCfg->Tls = std::move(*made);
    Log().Print(describe(cfg, server, psk));
    // Only a warning: start-up goes on with a certificate outside its validity period, since peers
    // that don't check it can still connect.
    if (const vorl::CertValidity& own = vorlCfg->Tls->OwnCertificate(); own.NotYetValid || own.Expired) {
        Log().Printf("Warning: {} {} is {} (notBefore {}, notAfter {}); peers that check it refuse it",
                     KeyName(cfg, &Config::TLSCert), cfg.TLSCert, own.Expired ? "expired" : "not valid yet",
                     own.NotBefore, own.NotAfter);
    }
    // The cipher is cleared in the session configuration only; cfg keeps its value, which the log
    // line below still needs.
    if (!cfg.Cipher.empty()) {
        // TLS already protects every byte; sealing again would only cost CPU.
        vorlCfg->CipherType.clear();
        Log().Printf("{} {} is not used: {} \"tls\" protects every byte", KeyName(cfg, &Config::Cipher), cfg.Cipher,
                     KeyName(cfg, &Config::Transport));
    }
    return {};
}

// Gives a likely reason in terms of the settings, followed by the error's own text. Where no
// reason fits, the error's text stands alone.
std::string TlsFailureText(const Config& cfg, bool server, const error_code& ec) {
    const std::string_view peer = server ? "client" : "server";
    const std::string password = KeyName(cfg, &Config::Password), ca = KeyName(cfg, &Config::TLSCA);
    // Tested before the classification because this error comes from the server's check of the
    // name after a completed handshake, not from TLS itself.
    if (ec == Errc::unknownClient) {
        return fmt::format("the client proved no name that {} lists: {}", KeyName(cfg, &Config::ClientsFile),
                           vorl::ErrorText(ec));
    }
    std::string reason;
    switch (vorl::ClassifyTlsFailure(ec)) {
    case vorl::TlsFailure::keyMismatch:
        if (server && !cfg.ClientsFile.empty()) {
            reason = fmt::format("the client's {} is not the one of its name in {} (the pre-shared keys differ)",
                                 password, KeyName(cfg, &Config::ClientsFile));
        } else {
            reason = fmt::format("the {} has another {} (the pre-shared keys differ)", peer, password);
        }
        break;
    case vorl::TlsFailure::unknownIdentity:
        reason = fmt::format("the client's name is not in {}", KeyName(cfg, &Config::ClientsFile));
        break;
    // Explained only for a client that has a password, the side whose key was refused. In other
    // cases the reason stays empty.
    case vorl::TlsFailure::keyRefused:
        if (!server && !cfg.ClientName.empty() && !cfg.Password.empty()) {
            reason = fmt::format("the server knows no {} {} or has another {} for it", KeyName(cfg, &Config::ClientName),
                                 cfg.ClientName, password);
        } else if (!server && !cfg.Password.empty()) {
            reason = fmt::format("the server has another {} (the pre-shared keys differ)", password);
        }
        break;
    case vorl::TlsFailure::nameMismatch:
        reason = fmt::format("the server's certificate does not name the host or address dialled; set {} to a name it "
                             "carries",
                             KeyName(cfg, &Config::TLSServerName));
        break;
    case vorl::TlsFailure::untrusted:
        // A client without TLSCA relies on the system store, so the advice is to set the key;
        // otherwise the configured CA is the one that did not match.
        reason = !server && cfg.TLSCA.empty()
                     ? fmt::format("the server's certificate is not signed by a CA this host trusts; set {} to its CA", ca)
                     : fmt::format("the {}'s certificate is not signed by {}", peer, ca);
        break;
    case vorl::TlsFailure::expired:
        reason = fmt::format("the {}'s certificate is expired (or this host's clock is wrong)", peer);
        break;
    case vorl::TlsFailure::notYetValid:
        reason = fmt::format("the {}'s certificate is not valid yet (or this host's clock is wrong)", peer);
        break;
    case vorl::TlsFailure::noCertificate:
        reason = fmt::format("the client sent no certificate, and {} requires one", ca);
        break;
    case vorl::TlsFailure::notTls:
        // A client's own error for a plain server already says so.
        if (ec != vorl::Errc::serverSpeaksPlain) reason = fmt::format("the {} seems to speak plain TCP, not TLS", peer);
        break;
    case vorl::TlsFailure::oldTls: reason = fmt::format("the {} speaks TLS below 1.3 only", peer); break;
    case vorl::TlsFailure::other: break;
    }
    if (reason.empty()) return vorl::ErrorText(ec);
    return fmt::format("{}: {}", reason, vorl::ErrorText(ec));
}

void LogHandshakeFailure(const Config& cfg, const boost::asio::ip::tcp::endpoint& peer, const error_code& ec) {
    // Counted before the limit is asked, so the metric includes the failures that are not logged.
    CountHandshakeFailure(ec);
    // One limit for the process: a flood of handshakes comes over many connections.
    static vorl::LineLimit limit;
    const vorl::LineLimit::Verdict v = limit.Admit();
    if (!v.print) return;
    const std::string addr = EndpointText(peer);
    // The failures held back are made known by their number on a line that does get printed.
    if (v.suppressed > 0) {
        Log().Printf("TLS handshake with {} failed: {} ({} more failures not logged)", addr,
                     TlsFailureText(cfg, true, ec), v.suppressed);
    } else {
        Log().Printf("TLS handshake with {} failed: {}", addr, TlsFailureText(cfg, true, ec));
    }
}

}  // namespace tunnel
