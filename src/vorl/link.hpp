// The byte connection under a session: a plain socket, or a socket carrying
// TLS 1.3 once its handshake is done.
//
// The plain variant is the socket itself: gather writes go to writev as
// they are, reads go straight to the socket. The TLS variant stages what the
// session writes into records of up to 16 KiB and reads through the TLS layer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorl/conn.hpp"
#include "vorl/error.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace vorl {

namespace asio = boost::asio;

class Link final {
public:
    using Socket = asio::generic::stream_protocol::socket;

    struct SslFree {
        void operator()(ssl_st* ssl) const;
    };
    using SslPtr = std::unique_ptr<ssl_st, SslFree>;

    // Plain: the socket as it is.
    Link(Socket sock);  // NOLINT: a socket is a plain link
    // TLS over sock, whose handshake ssl has completed.
    Link(Socket sock, SslPtr ssl);

    Link(Link&&) noexcept = default;
    Link& operator=(Link&&) noexcept = default;
    ~Link();

    bool Plain() const { return !ssl_; }
    Socket& Sock() { return sock_; }
    asio::any_io_executor get_executor() { return sock_.get_executor(); }
    void non_blocking(bool on, error_code& ec) { sock_.non_blocking(on, ec); }

    // Writes without blocking. Plain: one gather write of bufs. TLS: first
    // finishes a record taken earlier; then takes up to one record of bufs
    // into the stage and writes it. Returns the bytes of bufs taken; would
    // block when the connection takes nothing now.
    size_t write_some(std::span<const asio::const_buffer> bufs, error_code& ec) {
        if (!ssl_) return sock_.write_some(bufs, ec);
        return tlsWriteSome(bufs, ec);
    }
    // TLS: bytes taken by write_some that the connection has not had yet.
    bool HasPending() const { return stageLen_ > 0; }
    // The writer has nothing to write: a TLS stage gives its memory back.
    void Idle() {
        if (stage_ && stageLen_ == 0) stage_.reset();
    }
    // Waits until the connection may take more.
    auto async_wait_write() { return sock_.async_wait(Socket::wait_write, asTuple); }

    // Plain reads go to the socket (async_read_some of Sock()). TLS: reads
    // what one record holds, or waits for it.
    asio::awaitable<std::pair<error_code, size_t>> TlsReadSome(asio::mutable_buffer buf);

    void close(error_code& ec);

private:
    size_t tlsWriteSome(std::span<const asio::const_buffer> bufs, error_code& ec);
    // Hands the staged record to TLS; false when it would block.
    bool flushStage(error_code& ec);

    Socket sock_;
    SslPtr ssl_;
    // The record being written: TLS must be given the same bytes again when
    // a write would block.
    std::unique_ptr<uint8_t[]> stage_;
    size_t stageLen_ = 0;
};

// Where a TLS link's keys come from.
struct TlsSettings {
    std::vector<uint8_t> Psk;  // from DerivePsk; empty: no pre-shared key
    std::string CertFile;      // this end's certificate chain (PEM)
    std::string KeyFile;       // its private key (PEM)
    std::string CAFile;        // the CA bundle the peer must chain to; empty: the system's (client)
    // Client: the name (or IP address) the server's certificate must carry;
    // empty: the one each handshake is given (the host it dialled).
    std::string ServerName;
};

// Which part of the settings failed to load, for the caller to name.
enum class TlsSetting { none, cert, key, ca };

// Why a context could not be made, and the setting that caused it.
struct TlsSettingError {
    error_code code;
    TlsSetting setting = TlsSetting::none;
};

// The validity period of this end's certificate, in OpenSSL's text form
// ("Jan  1 00:00:00 2020 GMT"), and where the time of loading fell in it.
struct CertValidity {
    std::string NotBefore, NotAfter;
    bool NotYetValid = false;
    bool Expired = false;
};

class TlsContext;
using TlsContextResult = boost::system::result<std::shared_ptr<TlsContext>, TlsSettingError>;
TlsContextResult NewTlsContext(const TlsSettings& settings, bool client);

// The TLS 1.3 settings of one end, shared by all its links.
class TlsContext {
public:
    using Socket = Link::Socket;

    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    bool Client() const { return client_; }
    // This end's certificate, when it has one.
    const CertValidity& OwnCertificate() const { return ownCert_; }

    // Runs the handshake on a connected socket, bounded by limit. A client
    // whose settings name no server checks serverName instead. On failure
    // the socket is closed and the error says why.
    asio::awaitable<boost::system::result<Link>> Handshake(Socket sock, std::chrono::nanoseconds limit,
                                                           std::string serverName = {}) const;

private:
    friend TlsContextResult NewTlsContext(const TlsSettings& settings, bool client);
    TlsContext() = default;

    ssl_ctx_st* ctx_ = nullptr;
    bool client_ = false;
    std::vector<uint8_t> psk_;
    std::string serverName_;
    CertValidity ownCert_;
};

// A client or server context. A server with a certificate authenticates by
// it (and with a CA asks for and verifies the client's certificate); a server
// without one accepts the pre-shared key only. A client offers the key when it
// has one and otherwise requires the server's certificate to verify.
TlsContextResult NewTlsContext(const TlsSettings& settings, bool client);

// The pre-shared key of a password: scrypt with a fixed, versioned label as
// salt, about 100 ms of work. Run it once, at start-up.
std::vector<uint8_t> DerivePsk(const std::string& password);

// How long a handshake may take.
inline constexpr std::chrono::seconds tlsHandshakeTimeout{10};

// Whether a failed handshake failed on who the peer is (a wrong key, a
// certificate that does not verify or is missing) rather than on the protocol.
bool IsAuthenticationFailure(const error_code& ec);

// Why a handshake failed, where this end found the reason itself (and the
// alert a server answers a key it can't verify with). Other alerts are not
// classified: their text says what the peer objected to.
enum class TlsFailure {
    other,
    keyMismatch,       // the client's pre-shared key does not verify: the ends have other passwords
    keyRefused,        // the server refused a parameter of the hello: with a pre-shared key offered, the key
    nameMismatch,      // the server's certificate does not name the host or address dialled
    untrusted,         // the peer's certificate does not chain to a trusted CA
    expired,           // the peer's certificate, by this host's clock
    notYetValid,
    noCertificate,     // the client sent no certificate where one is required
    notTls,            // the peer's first bytes are no TLS record
    oldTls,            // the peer offers TLS below 1.3 only
};
TlsFailure ClassifyTlsFailure(const error_code& ec);

}  // namespace vorl
