#include "vorl/link.hpp"

#include "vorl/const.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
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

// The traffic secrets of a handshake, which TLS hands out only to its key
// log callback; the link's records are made from them.
struct TrafficSecrets {
    std::vector<uint8_t> client, server;
    ~TrafficSecrets() {
        OPENSSL_cleanse(client.data(), client.size());
        OPENSSL_cleanse(server.data(), server.size());
    }
};

int trafficSecretsIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Takes a key log line, "<label> <client random> <secret>" in hex, into the
// handshake's TrafficSecrets; the line goes nowhere else.
void noteTrafficSecret(const SSL* ssl, const char* line) {
    auto* secrets = static_cast<TrafficSecrets*>(SSL_get_ex_data(ssl, trafficSecretsIndex()));
    if (!secrets) return;
    const std::string_view text(line);
    const size_t labelEnd = text.find(' ');
    const size_t randomEnd = labelEnd == text.npos ? text.npos : text.find(' ', labelEnd + 1);
    if (randomEnd == text.npos) return;
    const std::string_view label = text.substr(0, labelEnd);
    std::vector<uint8_t>* into = label == "CLIENT_TRAFFIC_SECRET_0"   ? &secrets->client
                                 : label == "SERVER_TRAFFIC_SECRET_0" ? &secrets->server
                                                                      : nullptr;
    if (!into) return;
    into->clear();
    std::array<uint8_t, EVP_MAX_MD_SIZE> secret;
    size_t len = 0;
    if (OPENSSL_hexstr2buf_ex(secret.data(), secret.size(), &len, line + randomEnd + 1, '\0') == 1) {
        into->assign(secret.begin(), secret.begin() + ptrdiff_t(len));
    }
    ERR_clear_error();
    OPENSSL_cleanse(secret.data(), secret.size());
}

// The records of a link whose handshake is done: the negotiated suite,
// this end's secret to seal with and the peer's to open with.
boost::system::result<std::unique_ptr<RecordLayer>> linkRecords(SSL* ssl, const TrafficSecrets& secrets, bool client) {
    const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
    const EVP_CIPHER* cipher = suite ? EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(suite)) : nullptr;
    const EVP_MD* md = suite ? SSL_CIPHER_get_handshake_digest(suite) : nullptr;
    return RecordLayer::New(cipher, md, client ? secrets.client : secrets.server,
                            client ? secrets.server : secrets.client);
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

namespace {

bool wouldBlock(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

}  // namespace

void Link::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

Link::Link(Socket sock) : sock_(std::move(sock)) {}

Link::Link(Socket sock, SslPtr ssl, std::unique_ptr<RecordLayer> records)
    : sock_(std::move(sock)), ssl_(std::move(ssl)), records_(std::move(records)) {
    // The records are the link's from here on: TLS keeps no buffers for them.
    if (records_) SSL_free_buffers(ssl_.get());
    lastRead_ = lastIdle_ = Clock::now();
}

Link::Link(Link&&) noexcept = default;
Link& Link::operator=(Link&&) noexcept = default;
Link::~Link() = default;

bool Link::HasPending() const {
    if (records_) return !out_.Empty();
    return stageLen_ > 0;
}

void Link::Idle() {
    if (!ssl_) return;
    if (!records_) {
        if (stage_ && stageLen_ == 0) stage_.reset();
        return;
    }
    const auto now = Clock::now();
    const bool quiet = now - lastIdle_ >= tlsIdleRelease;
    lastIdle_ = now;
    if (quiet) release();
}

void Link::release() {
    out_.Release();
    if (heldRecord_ == 0) in_.Release();
}

// -- writing --

size_t Link::tlsWriteSome(std::span<const asio::const_buffer> bufs, error_code& ec) {
    ec = {};
    if (!records_) return socketWriteSome(bufs, ec);
    // Records keep their order: new ones are sealed once the earlier ones are out.
    if (HasPending()) {
        if (!outFull_ && !sendSealed(ec)) {
            ec = peerReason(ec);
            return 0;
        }
        if (HasPending()) {
            outFull_ = false;
            ec = asio::error::would_block;
            return 0;
        }
    }
    const size_t taken = records_->Seal(bufs, tlsWriteBatch, out_, ec);
    if (ec) return 0;
    // Taken either way: what the socket does not take now goes first next time.
    if (!sendSealed(ec)) {
        ec = peerReason(ec);
        return 0;
    }
    return taken;
}

bool Link::sendSealed(error_code& ec) {
    if (out_.Empty()) return true;
    error_code sec;
    const size_t n = sock_.write_some(asio::buffer(out_.Data(), out_.Size()), sec);
    if (sec && !wouldBlock(sec)) {
        ec = sec;
        return false;
    }
    out_.Consume(n);
    outFull_ = !out_.Empty();
    return true;
}

error_code Link::peerReason(error_code sendErr) {
    if (sendErr != asio::error::connection_reset && sendErr != asio::error::broken_pipe) return sendErr;
    // A peer that refused this end after its own handshake finished (a
    // client certificate it does not accept) sent an alert and closed; the
    // reader may not have taken it yet. The link has failed, so what has
    // arrived is opened now, its data dropped, to find the alert; the reader
    // then meets it too.
    std::vector<uint8_t> scratch(RecordLayer::maxPlain + 256);
    const asio::mutable_buffer into(scratch.data(), scratch.size());
    if (heldRecord_ > 0) in_.Consume(std::exchange(heldRecord_, 0));
    heldLen_ = 0;
    for (;;) {
        error_code ec;
        openArrived(Scatter(std::span(&into, 1)), ec);
        if (ec && ec != Errc::eof) {
            readErr_ = ec;
            return ec;
        }
        if (ec || !receive(ec)) return sendErr;
    }
}

// -- reading --

asio::awaitable<std::pair<error_code, size_t>> Link::TlsReadSome(std::span<const asio::mutable_buffer> bufs) {
    using Result = std::pair<error_code, size_t>;
    if (!records_) {
        for (const auto& b : bufs) {
            if (b.size() > 0) co_return co_await socketReadSome(b);
        }
        co_return Result{{}, 0};
    }
    if (readErr_) co_return Result{std::exchange(readErr_, {}), 0};
    const size_t room = Scatter(bufs).Left();
    for (;;) {
        error_code ec;
        const size_t got = openArrived(Scatter(bufs), ec);
        if (got > 0 || room == 0) {
            readErr_ = ec;
            const auto now = Clock::now();
            if (now - lastRead_ >= tlsIdleRelease) releaseWhenParked_ = true;
            lastRead_ = now;
            co_return Result{{}, got};
        }
        if (ec) co_return Result{ec, 0};
        // No whole record has arrived: the socket is read, and waited for
        // when it has nothing. The first wait after a quiet spell gives the
        // buffers back.
        if (receive(ec)) continue;
        if (!wouldBlock(ec)) co_return Result{ec, 0};
        if (std::exchange(releaseWhenParked_, false)) release();
        auto [wec] = co_await sock_.async_wait(Socket::wait_read, asTuple);
        if (wec) co_return Result{wec, 0};
    }
}

size_t Link::openArrived(Scatter dst, error_code& ec) {
    size_t got = 0;
    for (;;) {
        if (heldRecord_ > 0) {
            const size_t n = dst.Put(std::span(in_.Data() + heldAt_, heldLen_));
            got += n;
            heldAt_ += n;
            heldLen_ -= n;
            if (heldLen_ > 0) break;
            in_.Consume(std::exchange(heldRecord_, 0));
        }
        const size_t room = dst.Left();
        if (room == 0) break;
        const RecordLayer::Front front = records_->Peek(std::span(in_.Data(), in_.Size()));
        if (front.ec) {
            ec = front.ec;
            break;
        }
        if (front.total == 0) break;
        const std::span<const uint8_t> record(in_.Data(), front.total);
        if (front.inner <= room) {
            const RecordLayer::Opened opened = records_->Open(record, dst);
            in_.Consume(front.total);
            if (opened.ec) {
                ec = opened.ec;
                break;
            }
            got += opened.plain;
            dst.Skip(opened.plain);
            continue;
        }
        // The reader has less room than the record may hold: once it has
        // something, the record waits for the next read; else it is opened
        // where it lies and handed out in parts.
        if (got > 0) break;
        const asio::mutable_buffer self(in_.Data() + RecordLayer::headerSize, front.inner);
        const RecordLayer::Opened opened = records_->Open(record, Scatter(std::span(&self, 1)));
        if (opened.ec) {
            in_.Consume(front.total);
            ec = opened.ec;
            break;
        }
        heldRecord_ = front.total;
        heldAt_ = RecordLayer::headerSize;
        heldLen_ = opened.plain;
    }
    answer();
    return got;
}

bool Link::receive(error_code& ec) {
    const std::span<uint8_t> room = in_.Room(tlsReadBatch - std::min(in_.Size(), tlsReadBatch / 2));
    ssize_t n;
    do {
        n = ::recv(sock_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        in_.Commit(size_t(n));
        return true;
    }
    // The peer's end without close_notify ends the input as one with it would.
    ec = n == 0 ? error_code(Errc::eof) : SystemError(errno);
    return false;
}

void Link::answer() {
    if (records_->OwesAlert()) {
        records_->SealAlert(out_);
    } else if (!records_->OwesKeyUpdate() || !out_.Empty() || records_->SealOwed(out_)) {
        // With records still unsent, a key update owed waits for the
        // writer's next records: a peer that asks for many and reads nothing
        // gets one answer, not a buffer that grows with its asking.
        return;
    }
    // The writer may be asleep, with nothing of its own to send.
    error_code ignored;
    sendSealed(ignored);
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
        // close_notify, so that the peer reads a clean end.
        error_code ignored;
        if (records_) {
            sendSealed(ignored);
            if (out_.Empty()) {
                records_->SealAlert(out_);
                sendSealed(ignored);
            }
        } else if (!HasPending()) {
            ERR_clear_error();
            SSL_shutdown(ssl_.get());
            ERR_clear_error();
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

    TrafficSecrets secrets;
    SSL_set_ex_data(ssl.get(), trafficSecretsIndex(), &secrets);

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
    SSL_set_ex_data(ssl.get(), trafficSecretsIndex(), nullptr);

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
    // Where the kernel seals and opens the records, TLS keeps the socket;
    // elsewhere the link takes the records over.
    std::unique_ptr<RecordLayer> records;
    if (!BIO_get_ktls_send(SSL_get_wbio(ssl.get())) && !BIO_get_ktls_recv(SSL_get_rbio(ssl.get()))) {
        auto made = linkRecords(ssl.get(), secrets, client_);
        if (!made) co_return fail(made.error());
        records = std::move(*made);
    }
    Link link(std::move(sock), std::move(ssl), std::move(records));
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
    // The traffic secrets, for the link's own records.
    SSL_CTX_set_keylog_callback(ctx, noteTrafficSecret);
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
