// The session link of the process: plain, or TLS 1.3 with a pre-shared key
// from the password or with certificates.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include "error.hpp"

#include "config.hpp"

namespace tunnel {

// Checks the link's settings and, for "tls", builds the TLS context into the
// mux Config (deriving the pre-shared key once, here) and logs what the link
// is. Also warns about the stream sealing, which protects nothing. On a
// configuration error returns its text, naming the key and the file, and
// sets nothing up.
std::string PrepareTransport(Config& cfg, bool server);

// The text of a failed handshake's error: why it failed in plain words,
// naming the key to look at, then the error's own text ("the server's
// certificate is expired (or this host's clock is wrong): certificate verify
// failed: certificate has expired"). server: this end is the server.
std::string TlsFailureText(const Config& cfg, bool server, const error_code& ec);

// Logs a failed handshake of the server with its peer and reason; at most a
// few lines a second, so that a flood of bad connections can't flood the log.
void LogHandshakeFailure(const Config& cfg, const boost::asio::ip::tcp::endpoint& peer, const error_code& ec);

}  // namespace tunnel
