#include "vorl/link.hpp"

#include "vorl/const.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <sys/socket.h>

namespace vorl {

struct PskKeys {
    std::vector<uint8_t> key;  // a client's key, or a server's one key
    std::string identity;      // what a client offers with key
    PskLookup lookup;          // a server's keys by identity
    std::vector<uint8_t> decoy;  // with lookup: the key of an unknown identity
};

namespace {

// What a server's handshake with a lookup learnt of the client's identity.
struct PskNote {
    std::string identity;
    std::vector<uint8_t> key;
    bool unknown = false;
};

// Largest plaintext of one TLS record.
constexpr size_t recordSize = 16384;

// The identity under which both ends know the pre-shared key; the label is
// also the salt of its derivation. A new derivation gets a new version.
constexpr std::string_view pskLabel = "vorl-tunnel link psk v1";
// The salt prefix of a named client's key; the name follows it.
constexpr std::string_view namedPskLabel = "vorl-tunnel named link psk v1:";

// Why a peer's certificate did not verify.
class VerifyCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "vorl.x509"; }
    std::string message(int ev) const override {
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(ev);
    }
};

const VerifyCategory verifyCategory;

error_code internalError() { return {int(ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR)), openSslCategory()}; }

// The error of a failed SSL call that returned r.
error_code sslCallError(SSL* ssl, int r) {
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) return Errc::eof;
    if (e == SSL_ERROR_SYSCALL) {
        int err = errno;
        return TakeOpenSslError(err ? SystemError(err) : error_code(Errc::eof));
    }
    return TakeOpenSslError(internalError());
}

bool wouldBlock(int sslError) { return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE; }

const SSL_CIPHER* pskCipher(SSL* ssl) {
    static const unsigned char aes128GcmSha256[] = {0x13, 0x01};
    return SSL_CIPHER_find(ssl, aes128GcmSha256);
}

// A session carrying the pre-shared key, the form in which TLS 1.3 takes an
// external key.
SSL_SESSION* pskSession(SSL* ssl, const std::vector<uint8_t>& key) {
    const SSL_CIPHER* cipher = pskCipher(ssl);
    if (!cipher) return nullptr;
    SSL_SESSION* sess = SSL_SESSION_new();
    if (!sess) return nullptr;
    if (!SSL_SESSION_set1_master_key(sess, key.data(), key.size()) || !SSL_SESSION_set_cipher(sess, cipher) ||
        !SSL_SESSION_set_protocol_version(sess, TLS1_3_VERSION)) {
        SSL_SESSION_free(sess);
        return nullptr;
    }
    return sess;
}

const PskKeys& contextPsk(SSL* ssl) { return *static_cast<const PskKeys*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))); }

int usePskSession(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idlen, SSL_SESSION** sess) {
    *sess = nullptr;
    const SSL_CIPHER* cipher = pskCipher(ssl);
    // After a retry the handshake's hash is fixed; a key for another hash can't be offered.
    if (!cipher || (md && md != SSL_CIPHER_get_handshake_digest(cipher))) return 1;
    const PskKeys& keys = contextPsk(ssl);
    *sess = pskSession(ssl, keys.key);
    if (!*sess) return 0;
    *id = reinterpret_cast<const unsigned char*>(keys.identity.data());
    *idlen = keys.identity.size();
    return 1;
}

int findPskSession(SSL* ssl, const unsigned char* id, size_t idlen, SSL_SESSION** sess) {
    *sess = nullptr;
    const PskKeys& keys = contextPsk(ssl);
    const std::string_view identity(reinterpret_cast<const char*>(id), idlen);
    if (!keys.lookup) {
        if (identity != pskLabel) return 1;
        *sess = pskSession(ssl, keys.key);
        return *sess ? 1 : 0;
    }
    // An unknown identity gets a key that no client has: its binder fails as a
    // wrong key's would, and the note tells the two apart afterwards.
    auto* note = static_cast<PskNote*>(SSL_get_app_data(ssl));
    std::vector<uint8_t> key;
    const bool known = keys.lookup(identity, key);
    *sess = pskSession(ssl, known ? key : keys.decoy);
    if (note) {
        note->identity.assign(identity);
        note->key = std::move(key);
        note->unknown = !known;
    }
    return *sess ? 1 : 0;
}

// Never asks for a pass phrase (OpenSSL's default prompts on the terminal);
// notes that one was wanted.
int refusePassphrase(char*, int, int, void* asked) {
    if (asked) *static_cast<bool*>(asked) = true;
    return -1;
}

std::string asn1TimeText(const ASN1_TIME* t) {
    std::string text;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return text;
    if (ASN1_TIME_print(bio, t) == 1) {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        if (n > 0) text.assign(data, size_t(n));
    }
    BIO_free(bio);
    return text;
}

// The content types of TLS records: change_cipher_spec, alert, handshake,
// application_data.
bool isTlsContentType(uint8_t b) { return b >= 0x14 && b <= 0x17; }

// The message callback of a client's handshake: notes, in the int at arg,
// the content type of the first record header received.
void noteFirstRecord(int written, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
    auto* first = static_cast<int*>(arg);
    if (!written && contentType == SSL3_RT_HEADER && len > 0 && *first < 0) *first = *static_cast<const uint8_t*>(buf);
}

// OpenSSL sends no alert to a peer whose first bytes are no TLS at all: a
// fatal protocol_version alert tells such a peer what it reached. Best
// effort, on a socket about to close.
void answerNotTls(Link::Socket& sock) {
    static const uint8_t alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46};
    [[maybe_unused]] ssize_t n = ::send(sock.native_handle(), alert, sizeof alert, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool isIpAddress(const std::string& name) {
    error_code ec;
    asio::ip::make_address(name, ec);
    return !ec;
}

}  // namespace

bool IsAuthenticationFailure(const error_code& ec) {
    if (ec == Errc::notAuthenticated || ec == Errc::unknownPskIdentity || ec.category() == verifyCategory) return true;
    if (ec.category() != openSslCategory()) return false;
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_BAD_PSK_IDENTITY:
    case SSL_R_BINDER_DOES_NOT_VERIFY:
    case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        return true;
    default:
        return false;
    }
}

TlsFailure ClassifyTlsFailure(const error_code& ec) {
    if (ec == Errc::serverSpeaksPlain) return TlsFailure::notTls;
    if (ec == Errc::unknownPskIdentity) return TlsFailure::unknownIdentity;
    if (ec.category() == verifyCategory) {
        switch (ec.value()) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
        case X509_V_ERR_EMAIL_MISMATCH: return TlsFailure::nameMismatch;
        case X509_V_ERR_CERT_HAS_EXPIRED: return TlsFailure::expired;
        case X509_V_ERR_CERT_NOT_YET_VALID: return TlsFailure::notYetValid;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE: return TlsFailure::untrusted;
        default: return TlsFailure::other;
        }
    }
    if (ec.category() != openSslCategory()) return TlsFailure::other;
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_BINDER_DOES_NOT_VERIFY: return TlsFailure::keyMismatch;
    // What a server answers a hello whose key binder does not verify.
    case SSL_R_SSLV3_ALERT_ILLEGAL_PARAMETER: return TlsFailure::keyRefused;
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE: return TlsFailure::noCertificate;
    // A first record whose version is not 3.x, or an HTTP request.
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST: return TlsFailure::notTls;
    case SSL_R_UNSUPPORTED_PROTOCOL: return TlsFailure::oldTls;
    default: return TlsFailure::other;
    }
}

// ---- Link ----

struct TlsBuffers {
    // The socket as TLS reads it through the source BIO, straight into its
    // own record buffer: what the reads met, its end or an error.
    struct Received {
        int fd = -1;
        bool eof = false;
        error_code err;
        // The reader has plaintext to return: the socket is read at its next
        // call, which waits on it when it has nothing, not now.
        bool holdOff = false;
    };
    // Sealed by TLS through the sink BIO; [sent, size) is still to send.
    struct Sealed {
        std::vector<uint8_t> bytes;
        size_t sent = 0;
        // The last send left bytes behind: the writer is told to wait for
        // room before the socket is tried again.
        bool full = false;
    };
    Received in;
    Sealed out;
    // When the reader last handed out plaintext and when the writer last
    // went idle; a gap of tlsIdleRelease between two of them is a quiet spell.
    Clock::time_point lastRead, lastIdle;
    bool releaseWhenParked = false;
};

namespace {

// Pieces smaller than this are gathered with their neighbours into one
// record; larger ones are sealed from where they are.
constexpr size_t smallPiece = 1024;

int readReceived(BIO* bio, char* data, size_t len, size_t* readbytes) {
    auto& in = static_cast<TlsBuffers*>(BIO_get_data(bio))->in;
    BIO_clear_retry_flags(bio);
    *readbytes = 0;
    if (in.eof || in.err) return 0;
    if (in.holdOff) {
        BIO_set_retry_read(bio);
        return 0;
    }
    ssize_t n;
    do {
        n = ::recv(in.fd, data, len, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        *readbytes = size_t(n);
        return 1;
    }
    if (n == 0) {
        in.eof = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // TLS asks again once the link has waited for the socket.
        BIO_set_retry_read(bio);
    } else {
        in.err = SystemError(errno);
    }
    return 0;
}

long receivedControl(BIO* bio, int cmd, long, void*) {
    const auto& in = static_cast<TlsBuffers*>(BIO_get_data(bio))->in;
    if (cmd == BIO_CTRL_EOF) return in.eof;
    return 0;
}

int appendSealed(BIO* bio, const char* data, size_t len, size_t* written) {
    auto& out = static_cast<TlsBuffers*>(BIO_get_data(bio))->out;
    // As bytes of the vector's own type: from char the copy goes byte by byte.
    const auto* from = reinterpret_cast<const uint8_t*>(data);
    try {
        out.bytes.insert(out.bytes.end(), from, from + len);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    *written = len;
    return 1;
}

long sealedControl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* newMethod(const char* name, bool source) {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
    if (!m) return nullptr;
    if (source) {
        BIO_meth_set_read_ex(m, readReceived);
        BIO_meth_set_ctrl(m, receivedControl);
    } else {
        BIO_meth_set_write_ex(m, appendSealed);
        BIO_meth_set_ctrl(m, sealedControl);
    }
    return m;
}

BIO* newBio(bool source, TlsBuffers* buffers) {
    static BIO_METHOD* const sourceMethod = newMethod("link received bytes", true);
    static BIO_METHOD* const sinkMethod = newMethod("link sealed records", false);
    BIO_METHOD* m = source ? sourceMethod : sinkMethod;
    BIO* bio = m ? BIO_new(m) : nullptr;
    if (!bio) return nullptr;
    BIO_set_data(bio, buffers);
    BIO_set_init(bio, 1);
    return bio;
}

bool wouldBlock(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

}  // namespace

void Link::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

Link::Link(Socket sock) : sock_(std::move(sock)) {}

Link::Link(Socket sock, SslPtr ssl) : sock_(std::move(sock)), ssl_(std::move(ssl)) {
    SSL* s = ssl_.get();
    // Where the kernel seals or opens the records, TLS keeps the socket.
    if (BIO_get_ktls_send(SSL_get_wbio(s)) || BIO_get_ktls_recv(SSL_get_rbio(s))) return;
    auto buffers = std::make_unique<TlsBuffers>();
    BIO* source = newBio(true, buffers.get());
    BIO* sink = newBio(false, buffers.get());
    if (!source || !sink) {
        // Without memory for them, TLS keeps the socket as well.
        BIO_free(source);
        BIO_free(sink);
        return;
    }
    // The handshake read records one at a time (no read-ahead), so TLS holds
    // no bytes of the socket's that the source would miss.
    buffers->in.fd = sock_.native_handle();
    SSL_set0_rbio(s, source);
    SSL_set0_wbio(s, sink);
    // Record buffers stay while data flows; a quiet link gives them back.
    SSL_clear_mode(s, SSL_MODE_RELEASE_BUFFERS);
    // One read of the socket takes in as many records as fit TLS's read
    // buffer: the handshake's, of the default size, goes, and the next read
    // makes the large one.
    SSL_set_read_ahead(s, 1);
    SSL_set_default_read_buffer_len(s, tlsReadBatch);
    SSL_free_buffers(s);
    buffers->lastRead = buffers->lastIdle = Clock::now();
    buffers_ = std::move(buffers);
}

Link::Link(Link&&) noexcept = default;
Link& Link::operator=(Link&&) noexcept = default;
Link::~Link() = default;

bool Link::HasPending() const {
    if (buffers_) return buffers_->out.sent < buffers_->out.bytes.size();
    return stageLen_ > 0;
}

void Link::Idle() {
    if (!ssl_) return;
    if (!buffers_) {
        if (stage_ && stageLen_ == 0) stage_.reset();
        return;
    }
    const auto now = Clock::now();
    const bool quiet = now - buffers_->lastIdle >= tlsIdleRelease;
    buffers_->lastIdle = now;
    if (quiet) release();
}

void Link::release() {
    TlsBuffers& b = *buffers_;
    if (b.out.sent == b.out.bytes.size()) {
        b.out.bytes = {};
        b.out.sent = 0;
    }
    if (stageLen_ == 0) stage_.reset();
    // TLS gives its record buffers back only when they hold nothing.
    if (!SSL_has_pending(ssl_.get())) SSL_free_buffers(ssl_.get());
}

// -- writing --

size_t Link::tlsWriteSome(std::span<const asio::const_buffer> bufs, error_code& ec) {
    ec = {};
    if (!buffers_) return socketWriteSome(bufs, ec);
    TlsBuffers::Sealed& out = buffers_->out;
    // Records keep their order: new ones are sealed once the earlier ones are out.
    if (HasPending()) {
        if (!out.full && !sendSealed(ec)) return 0;
        if (HasPending()) {
            out.full = false;
            ec = asio::error::would_block;
            return 0;
        }
    }
    const size_t taken = seal(bufs, ec);
    if (ec) return 0;
    // Taken either way: what the socket does not take now goes first next time.
    if (!sendSealed(ec)) return 0;
    return taken;
}

size_t Link::seal(std::span<const asio::const_buffer> bufs, error_code& ec) {
    TlsBuffers::Sealed& out = buffers_->out;
    if (out.bytes.capacity() == 0) out.bytes.reserve(tlsWriteBatch + tlsWriteBatch / 16);
    size_t taken = 0;
    for (const auto& b : bufs) {
        const size_t len = std::min(b.size(), tlsWriteBatch - taken);
        if (len == 0) continue;
        const bool small = len < smallPiece;
        if ((!small || stageLen_ + len > recordSize) && stageLen_ > 0 && !sealStage(ec)) return 0;
        if (small) {
            if (!stage_) stage_ = std::make_unique_for_overwrite<uint8_t[]>(recordSize);
            std::memcpy(stage_.get() + stageLen_, b.data(), len);
            stageLen_ += len;
        } else if (!sealRecord(b.data(), len, ec)) {
            return 0;
        }
        taken += len;
        if (taken == tlsWriteBatch) break;
    }
    if (stageLen_ > 0 && !sealStage(ec)) return 0;
    return taken;
}

bool Link::sealStage(error_code& ec) {
    const size_t len = std::exchange(stageLen_, 0);
    return sealRecord(stage_.get(), len, ec);
}

bool Link::sealRecord(const void* data, size_t len, error_code& ec) {
    // The sink takes everything: TLS writes the whole buffer, in records.
    size_t n = 0;
    ERR_clear_error();
    int r = SSL_write_ex(ssl_.get(), data, len, &n);
    if (r == 1) return true;
    ec = sslCallError(ssl_.get(), r);
    return false;
}

bool Link::sendSealed(error_code& ec) {
    TlsBuffers::Sealed& out = buffers_->out;
    if (out.sent == out.bytes.size()) return true;
    error_code sec;
    size_t n = sock_.write_some(asio::buffer(out.bytes.data() + out.sent, out.bytes.size() - out.sent), sec);
    if (sec && !wouldBlock(sec)) {
        ec = peerReason(sec);
        return false;
    }
    out.sent += n;
    out.full = out.sent < out.bytes.size();
    if (!out.full) {
        out.bytes.clear();
        out.sent = 0;
    }
    return true;
}

error_code Link::peerReason(error_code sendErr) {
    if (sendErr != asio::error::connection_reset && sendErr != asio::error::broken_pipe) return sendErr;
    // A peer that refused this end after its own handshake finished (a
    // client certificate it does not accept) sent an alert and closed; the
    // reader may not have taken it yet. TLS looks at what has arrived without
    // taking any plaintext, which stays for the reader.
    uint8_t byte = 0;
    size_t n = 0;
    ERR_clear_error();
    const int r = SSL_peek_ex(ssl_.get(), &byte, 1, &n);
    if (r != 1 && SSL_get_error(ssl_.get(), r) == SSL_ERROR_SSL) return sslCallError(ssl_.get(), r);
    ERR_clear_error();
    return sendErr;
}

// -- reading --

asio::awaitable<std::pair<error_code, size_t>> Link::TlsReadSome(asio::mutable_buffer buf) {
    using Result = std::pair<error_code, size_t>;
    if (!buffers_) co_return co_await socketReadSome(buf);
    if (readErr_) co_return Result{std::exchange(readErr_, {}), 0};
    TlsBuffers& b = *buffers_;
    for (;;) {
        error_code ec;
        const size_t got = takePlaintext(static_cast<uint8_t*>(buf.data()), buf.size(), ec);
        if (got > 0 || buf.size() == 0) {
            readErr_ = ec;
            const auto now = Clock::now();
            if (now - b.lastRead >= tlsIdleRelease) b.releaseWhenParked = true;
            b.lastRead = now;
            co_return Result{{}, got};
        }
        if (ec) co_return Result{ec, 0};
        // TLS has taken every byte the socket had. The first wait after a
        // quiet spell gives the buffers back.
        if (std::exchange(b.releaseWhenParked, false)) release();
        auto [wec] = co_await sock_.async_wait(Socket::wait_read, asTuple);
        if (wec) co_return Result{wec, 0};
    }
}

size_t Link::takePlaintext(uint8_t* dst, size_t len, error_code& ec) {
    TlsBuffers::Sealed& out = buffers_->out;
    TlsBuffers::Received& in = buffers_->in;
    const size_t sealedBefore = out.bytes.size();
    size_t got = 0;
    while (got < len) {
        size_t n = 0;
        ERR_clear_error();
        int r = SSL_read_ex(ssl_.get(), dst + got, len - got, &n);
        if (r == 1) {
            got += n;
            in.holdOff = true;
            continue;
        }
        // A failed read of the socket is the link's error, whatever TLS makes of it.
        if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) {
            ec = in.err ? in.err : sslCallError(ssl_.get(), r);
        }
        break;
    }
    in.holdOff = false;
    // What TLS sealed while reading (an answer to the peer, an alert) goes out
    // now: the writer may be asleep, with nothing of its own to send.
    if (out.bytes.size() != sealedBefore) {
        error_code ignored;
        sendSealed(ignored);
    }
    return got;
}

// -- TLS on the socket itself --

bool Link::flushStage(error_code& ec) {
    size_t n = 0;
    ERR_clear_error();
    int r = SSL_write_ex(ssl_.get(), stage_.get(), stageLen_, &n);
    if (r == 1) {
        stageLen_ = 0;
        return true;
    }
    if (wouldBlock(SSL_get_error(ssl_.get(), r))) {
        ec = asio::error::would_block;
    } else {
        ec = sslCallError(ssl_.get(), r);
    }
    return false;
}

size_t Link::socketWriteSome(std::span<const asio::const_buffer> bufs, error_code& ec) {
    if (stageLen_ > 0 && !flushStage(ec)) return 0;
    if (!stage_) stage_ = std::make_unique<uint8_t[]>(recordSize);
    size_t taken = 0;
    for (const auto& b : bufs) {
        size_t n = std::min(b.size(), recordSize - taken);
        std::memcpy(stage_.get() + taken, b.data(), n);
        taken += n;
        if (taken == recordSize) break;
    }
    if (taken == 0) return 0;
    stageLen_ = taken;
    // Taken either way: when TLS can't write the whole record now, the rest
    // follows from the stage at the next call.
    error_code wec;
    if (!flushStage(wec) && wec != asio::error::would_block) {
        ec = wec;
        return 0;
    }
    return taken;
}

asio::awaitable<std::pair<error_code, size_t>> Link::socketReadSome(asio::mutable_buffer buf) {
    using Result = std::pair<error_code, size_t>;
    for (;;) {
        size_t n = 0;
        ERR_clear_error();
        int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
        if (r == 1) co_return Result{{}, n};
        int e = SSL_get_error(ssl_.get(), r);
        if (!wouldBlock(e)) co_return Result{sslCallError(ssl_.get(), r), 0};
        auto [ec] = co_await sock_.async_wait(e == SSL_ERROR_WANT_READ ? Socket::wait_read : Socket::wait_write, asTuple);
        if (ec) co_return Result{ec, 0};
    }
}

void Link::close(error_code& ec) {
    if (ssl_ && sock_.is_open()) {
        // What is sealed goes out if the connection takes it now; after it,
        // the alert, so that the peer reads a clean end.
        error_code ignored;
        if (buffers_) sendSealed(ignored);
        if (!HasPending()) {
            ERR_clear_error();
            SSL_shutdown(ssl_.get());
            ERR_clear_error();
            if (buffers_) sendSealed(ignored);
        }
    }
    sock_.close(ec);
}

// ---- TlsContext ----

TlsContext::~TlsContext() {
    if (ctx_) SSL_CTX_free(ctx_);
}

asio::awaitable<boost::system::result<Link>> TlsContext::Handshake(Socket sock, std::chrono::nanoseconds limit,
                                                                   std::string serverName) const {
    using namespace asio::experimental::awaitable_operators;
    auto fail = [&sock](error_code ec) {
        error_code ignored;
        sock.close(ignored);
        return ec;
    };

    asio::steady_timer deadline(sock.get_executor(), limit);
    if (!client_) {
        // A peer that has sent nothing holds no TLS state: the SSL object and
        // its buffers (about 48 KiB in all) come with the first bytes of its hello.
        auto ready = co_await (sock.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                               deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (ready.index() == 1) co_return fail(Errc::handshakeTimeout);
        if (auto [ec] = std::get<0>(ready); ec) co_return fail(ec);
    }

    Link::SslPtr ssl(SSL_new(ctx_));
    error_code ec;
    sock.non_blocking(true, ec);
    if (!ssl || ec || !SSL_set_fd(ssl.get(), sock.native_handle())) {
        co_return fail(ec ? ec : TakeOpenSslError(internalError()));
    }
    if (client_) {
        SSL_set_connect_state(ssl.get());
        if (!serverName_.empty()) serverName = serverName_;
        if (isIpAddress(serverName)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), serverName.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
            SSL_set1_host(ssl.get(), serverName.c_str());
        }
    } else {
        SSL_set_accept_state(ssl.get());
    }

    // A server with a lookup notes the identity the client offered.
    PskNote note;
    const bool lookup = !client_ && psk_ && psk_->lookup;
    if (lookup) SSL_set_app_data(ssl.get(), &note);

    // A client notes the content type of the first record it receives.
    int firstRecord = -1;
    if (client_) {
        SSL_set_msg_callback(ssl.get(), noteFirstRecord);
        SSL_set_msg_callback_arg(ssl.get(), &firstRecord);
    }
    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl.get());
        if (r == 1) break;
        int e = SSL_get_error(ssl.get(), r);
        if (!wouldBlock(e)) {
            error_code ec = sslCallError(ssl.get(), r);
            long verify = SSL_get_verify_result(ssl.get());
            if (verify != X509_V_OK) ec = {int(verify), verifyCategory};
            if (firstRecord >= 0 && !isTlsContentType(uint8_t(firstRecord))) ec = Errc::serverSpeaksPlain;
            if (note.unknown) ec = Errc::unknownPskIdentity;
            if (!client_ && ec.category() == openSslCategory() && BIO_number_written(SSL_get_wbio(ssl.get())) == 0) {
                answerNotTls(sock);
            }
            co_return fail(ec);
        }
        auto ready = co_await (
            sock.async_wait(e == SSL_ERROR_WANT_READ ? Socket::wait_read : Socket::wait_write,
                            asio::as_tuple(asio::use_awaitable)) ||
            deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (ready.index() == 1) co_return fail(Errc::handshakeTimeout);
        if (auto [ec] = std::get<0>(ready); ec) co_return fail(ec);
    }
    // The notes live in this frame only.
    SSL_set_msg_callback(ssl.get(), nullptr);
    SSL_set_app_data(ssl.get(), nullptr);

    // Whatever the server chose, a client takes only a server that proved the
    // pre-shared key or a certificate that verified.
    if (client_) {
        X509* cert = SSL_get0_peer_certificate(ssl.get());
        bool byPsk = SSL_session_reused(ssl.get()) == 1;
        bool byCert = cert && SSL_get_verify_result(ssl.get()) == X509_V_OK;
        if (!byPsk && !byCert) co_return fail(Errc::notAuthenticated);
    }
    // A server with a lookup takes only a known key or a certificate that
    // verified, even where it has a certificate and no CA.
    bool byLookup = false;
    if (lookup) {
        X509* cert = SSL_get0_peer_certificate(ssl.get());
        byLookup = SSL_session_reused(ssl.get()) == 1 && !note.unknown;
        bool byCert = cert && SSL_get_verify_result(ssl.get()) == X509_V_OK;
        if (!byLookup && !byCert) co_return fail(note.unknown ? Errc::unknownPskIdentity : Errc::notAuthenticated);
    }
    Link link(std::move(sock), std::move(ssl));
    if (byLookup) {
        link.pskIdentity_ = std::move(note.identity);
        link.pskKey_ = std::move(note.key);
    }
    co_return std::move(link);
}

TlsContextResult NewTlsContext(const TlsSettings& settings, bool client) {
    std::shared_ptr<TlsContext> tc(new TlsContext());
    tc->client_ = client;
    tc->serverName_ = settings.ServerName;
    auto fail = [](TlsSetting which) {
        return TlsSettingError{TakeOpenSslError(internalError()), which};
    };

    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
    if (!ctx) return fail(TlsSetting::none);
    tc->ctx_ = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // No tickets, no resumption, no early data: every link runs a full
    // handshake, with a fresh (EC)DHE share even under the pre-shared key.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_ENABLE_KTLS | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_max_early_data(ctx, 0);
    // A handshake holds record buffers only while they hold bytes; a link
    // then keeps its own while data flows (see Link).
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

    const bool serverCert = !client && !settings.CertFile.empty();
    const bool lookup = !client && settings.LookupPsk;
    // A server that authenticates by certificate does not take the one key;
    // keys by identity it takes beside it.
    const bool usePsk = lookup || (!settings.Psk.empty() && !serverCert);
    SSL_CTX_set_ciphersuites(ctx, usePsk && !client && !serverCert ? "TLS_AES_128_GCM_SHA256"
                                                                   : "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384");
    if (usePsk) {
        // The context lives where it was made and keeps the keys for the callbacks.
        tc->psk_ = std::make_unique<PskKeys>();
        tc->psk_->key = settings.Psk;
        tc->psk_->identity = settings.PskIdentity.empty() ? std::string(pskLabel) : settings.PskIdentity;
        if (lookup) {
            // A key from the lookup is taken as a resumption, which OpenSSL
            // refuses where peers are verified and no session context is set.
            static const unsigned char sessionContext[] = "vorl";
            SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
            tc->psk_->lookup = settings.LookupPsk;
            tc->psk_->decoy.resize(32);
            if (RAND_bytes(tc->psk_->decoy.data(), int(tc->psk_->decoy.size())) != 1) return fail(TlsSetting::none);
        }
        SSL_CTX_set_app_data(ctx, tc->psk_.get());
        if (client) {
            SSL_CTX_set_psk_use_session_callback(ctx, usePskSession);
        } else {
            SSL_CTX_set_psk_find_session_callback(ctx, findPskSession);
        }
    }

    if (!settings.CertFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, settings.CertFile.c_str()) != 1) return fail(TlsSetting::cert);
        bool askedPassphrase = false;
        SSL_CTX_set_default_passwd_cb(ctx, refusePassphrase);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, &askedPassphrase);
        const bool keyLoaded = SSL_CTX_use_PrivateKey_file(ctx, settings.KeyFile.c_str(), SSL_FILETYPE_PEM) == 1;
        SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
        if (!keyLoaded && askedPassphrase) {
            ERR_clear_error();
            return TlsSettingError{Errc::keyEncrypted, TlsSetting::key};
        }
        if (!keyLoaded) return fail(TlsSetting::key);
        if (SSL_CTX_check_private_key(ctx) != 1) return fail(TlsSetting::key);
        const X509* cert = SSL_CTX_get0_certificate(ctx);
        const ASN1_TIME* notBefore = X509_get0_notBefore(cert);
        const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
        tc->ownCert_.NotBefore = asn1TimeText(notBefore);
        tc->ownCert_.NotAfter = asn1TimeText(notAfter);
        tc->ownCert_.NotYetValid = X509_cmp_current_time(notBefore) > 0;
        tc->ownCert_.Expired = X509_cmp_current_time(notAfter) < 0;
    }
    if (!settings.CAFile.empty()) {
        if (SSL_CTX_load_verify_file(ctx, settings.CAFile.c_str()) != 1) return fail(TlsSetting::ca);
    } else if (client) {
        SSL_CTX_set_default_verify_paths(ctx);
    }
    if (client) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else if (serverCert && !settings.CAFile.empty()) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.CAFile.c_str());
        if (names) SSL_CTX_set_client_CA_list(ctx, names);
    }
    ERR_clear_error();
    return tc;
}

namespace {

std::vector<uint8_t> scryptKey(const std::string& password, std::string_view salt) {
    // About 32 MiB and 100 ms: costly to guess at, paid once per process.
    constexpr uint64_t n = uint64_t(1) << 15, r = 8, p = 1;
    constexpr uint64_t maxMem = 64ull << 20;
    std::vector<uint8_t> key(32);
    if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                       salt.size(), n, r, p, maxMem, key.data(), key.size()) != 1) {
        ERR_clear_error();
        return {};
    }
    return key;
}

}  // namespace

std::vector<uint8_t> DerivePsk(const std::string& password) { return scryptKey(password, pskLabel); }

std::vector<uint8_t> DeriveNamedPsk(const std::string& name, const std::string& password) {
    return scryptKey(password, std::string(namedPskLabel) + name);
}

std::vector<std::string> Link::PeerCertificateNames() const {
    std::vector<std::string> names;
    if (!ssl_) return names;
    X509* cert = SSL_get0_peer_certificate(ssl_.get());
    if (!cert || SSL_get_verify_result(ssl_.get()) != X509_V_OK) return names;
    auto text = [](const ASN1_STRING* s) {
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
    };
    const X509_NAME* subject = X509_get_subject_name(cert);
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        names.push_back(text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
    }
    auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt); i++) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
        if (g->type == GEN_DNS) names.push_back(text(g->d.dNSName));
    }
    GENERAL_NAMES_free(alt);
    return names;
}

}  // namespace vorl
