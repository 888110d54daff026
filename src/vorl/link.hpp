// The byte connection under a session: a plain socket, or a socket carrying
// TLS 1.3 once its handshake is done.
//
// The plain variant is the socket itself: gather writes go to writev as
// they are, reads go straight to the socket. The TLS variant moves records
// in batches through buffers of its own: one read of the socket takes in as
// many records as have arrived, which are opened straight into the reader's
// buffers; one write sends as many records as a call seals, sealed straight
// from the caller's buffers. Where the kernel does the sealing (kernel TLS),
// records go to the socket one at a time through a staged copy instead.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorl/conn.hpp"
#include "vorl/error.hpp"
#include "vorl/records.hpp"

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

    Link(Link&&) noexcept;
    Link& operator=(Link&&) noexcept;
    ~Link();

    bool Plain() const { return !ssl_; }
    Socket& Sock() { return sock_; }
    asio::any_io_executor get_executor() { return sock_.get_executor(); }
    void non_blocking(bool on, error_code& ec) { sock_.non_blocking(on, ec); }

    // Writes without blocking. Plain: one gather write of bufs. TLS: seals up
    // to tlsWriteBatch bytes of bufs into records behind those still unsent
    // and sends them all with one system call. Returns the bytes of bufs
    // taken (sealed); would block when the connection takes nothing now.
    size_t write_some(std::span<const asio::const_buffer> bufs, error_code& ec) {
        if (!ssl_) return sock_.write_some(bufs, ec);
        return tlsWriteSome(bufs, ec);
    }
    // TLS: bytes taken by write_some that the connection has not had yet.
    // They go out first, at the next write_some.
    bool HasPending() const;
    // The writer has nothing to write. A TLS link that has been quiet for
    // tlsIdleRelease before this gives its buffers back.
    void Idle();
    // Waits until the connection may take more.
    auto async_wait_write() { return sock_.async_wait(Socket::wait_write, asTuple); }

    // Plain reads go to the socket (async_read_some of Sock()). TLS: fills
    // bufs, in order, with the plaintext that has arrived, as much as fits;
    // waits for the socket only when no whole record has arrived. A read
    // that has plaintext to return reads the socket no further.
    asio::awaitable<std::pair<error_code, size_t>> TlsReadSome(std::span<const asio::mutable_buffer> bufs);

    void close(error_code& ec);

    // Server: the pre-shared key identity the client proved, when the
    // handshake used a key given by the context's lookup; empty otherwise.
    const std::string& PeerPskIdentity() const { return pskIdentity_; }
    // The key the lookup gave for that identity, which the client proved.
    const std::vector<uint8_t>& PeerPskKey() const { return pskKey_; }
    // The subject common names and DNS names of the peer's certificate, when
    // it sent one that verified; empty otherwise.
    std::vector<std::string> PeerCertificateNames() const;

    // Plaintext sealed by one write_some at most.
    static constexpr size_t tlsWriteBatch = 256 * 1024;
    // What one read of the socket takes in at most.
    static constexpr size_t tlsReadBatch = 256 * 1024;
    // How long a TLS link must have been quiet before it gives its buffers back.
    static constexpr std::chrono::seconds tlsIdleRelease{5};

private:
    friend class TlsContext;
    // TLS over sock, whose handshake ssl has completed: with records of its
    // own, or on the socket itself where the kernel seals (records null).
    Link(Socket sock, SslPtr ssl, std::unique_ptr<RecordLayer> records);

    size_t tlsWriteSome(std::span<const asio::const_buffer> bufs, error_code& ec);
    // One send of the sealed bytes; false on an error other than would-block.
    bool sendSealed(error_code& ec);
    // A send failed with sendErr because the connection is gone: the alert
    // the peer sent before it went, if one has arrived; else sendErr.
    error_code peerReason(error_code sendErr);
    // Opens what has arrived into dst: the rest of a record opened before,
    // then whole records. An alert or a fault of the records ends it with ec.
    size_t openArrived(Scatter dst, error_code& ec);
    // One read of the socket into the received records, without waiting;
    // false when nothing came (ec: why, or would-block).
    bool receive(error_code& ec);
    // Seals what the records owe the peer (a key update, the alert of a
    // fault) and sends what the connection takes now.
    void answer();
    // Gives the buffers of a quiet link back; what holds bytes stays.
    void release();

    // TLS straight on the socket (kernel TLS): one record staged and written
    // at a time, one record read at a time.
    size_t socketWriteSome(std::span<const asio::const_buffer> bufs, error_code& ec);
    // Hands the staged record to TLS; false when it would block.
    bool flushStage(error_code& ec);
    asio::awaitable<std::pair<error_code, size_t>> socketReadSome(asio::mutable_buffer buf);

    Socket sock_;
    SslPtr ssl_;
    // TLS in user space: the records, and the bytes between them and the
    // socket. None under kernel TLS.
    std::unique_ptr<RecordLayer> records_;
    ByteBuffer in_;   // received, not opened yet
    ByteBuffer out_;  // sealed, not sent yet
    // The record at the front of in_ may have been opened in place for a
    // reader with less room than it holds: its plaintext not read yet.
    size_t heldRecord_ = 0;  // the record's size; 0: none
    size_t heldAt_ = 0;      // where in it the unread plaintext starts
    size_t heldLen_ = 0;
    // The last send left bytes behind: the writer is told to wait for room
    // before the socket is tried again.
    bool outFull_ = false;
    // When the reader last handed out plaintext and when the writer last
    // went idle; a gap of tlsIdleRelease between two of them is a quiet spell.
    Clock::time_point lastRead_, lastIdle_;
    bool releaseWhenParked_ = false;
    // Kernel TLS: the record being written, which TLS must be given again
    // when a write would block.
    std::unique_ptr<uint8_t[]> stage_;
    size_t stageLen_ = 0;
    // An error met after some plaintext was read: the next read returns it.
    error_code readErr_;
    std::string pskIdentity_;
    std::vector<uint8_t> pskKey_;
};

// Server: finds the pre-shared key of a client's identity. Sets key and
// returns true when the identity is known. Called during handshakes, on any
// thread; it must be quick (a lookup, not a derivation).
using PskLookup = std::function<bool(std::string_view identity, std::vector<uint8_t>& key)>;

// Where a TLS link's keys come from.
struct TlsSettings {
    std::vector<uint8_t> Psk;  // from DerivePsk or DeriveNamedPsk; empty: no pre-shared key
    // Client: the identity offered with Psk; empty: the fixed identity that
    // goes with DerivePsk.
    std::string PskIdentity;
    // Server: when set, the key of each identity a client offers comes from
    // it (Psk is not used), also beside a certificate. An unknown identity
    // fails the handshake (Errc::unknownPskIdentity), and a client then
    // proves either a known key or a certificate that verifies.
    PskLookup LookupPsk;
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
// The keys and identity a context's pre-shared key callbacks use.
struct PskKeys;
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
    std::unique_ptr<PskKeys> psk_;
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

// The pre-shared key of a named client's password: the same work as
// DerivePsk, salted with another label and the name, so that two clients
// with one password have different keys and no named key equals an unnamed one.
std::vector<uint8_t> DeriveNamedPsk(const std::string& name, const std::string& password);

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
    unknownIdentity,   // the client's pre-shared key identity is unknown to the server's lookup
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
