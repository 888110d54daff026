/*
 * Turns plaintext into TLS 1.3 records and back, using OpenSSL for key derivation and AEAD
 * encryption once a handshake has produced traffic secrets. Sending gathers the caller's buffers
 * into records appended to a ByteBuffer; receiving measures the front record with Peek, then
 * decrypts it with Open into a Scatter. Each direction has its own TrafficKeys, whose sequence
 * number moves on with every record begun, so records must be opened once each and in arrival
 * order. The two directions meet in two fields: a received key update request sets owesUpdate_,
 * and a fault found in input sets faultAlert_, which SealAlert sends.
 */
#include "vorl/records.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstring>
#include <string_view>

namespace vorl {

namespace {

// Content types (outer for every protected record, inner after the plaintext).
constexpr uint8_t typeAlert = 21;
constexpr uint8_t typeHandshake = 22;
constexpr uint8_t typeApplicationData = 23;

// Handshake messages that may follow the handshake.
constexpr uint8_t newSessionTicket = 4;
constexpr uint8_t keyUpdate = 24;

// Alerts: close_notify and user_canceled are warnings; the rest are fatal.
constexpr uint8_t alertCloseNotify = 0;
constexpr uint8_t alertUnexpectedMessage = 10;
constexpr uint8_t alertBadRecordMac = 20;
constexpr uint8_t alertRecordOverflow = 22;
constexpr uint8_t alertIllegalParameter = 47;
constexpr uint8_t alertDecodeError = 50;
constexpr uint8_t alertUserCanceled = 90;

// The largest ciphertext a record may carry, and the largest inner plaintext
// (content and its type) an AEAD with a 16-byte tag leaves of it.
constexpr size_t maxCiphertext = RecordLayer::maxPlain + 256;
constexpr size_t maxInner = RecordLayer::maxPlain + 1;
// Post-handshake messages gathered at most: a session ticket stays far below.
constexpr size_t maxHandshake = 64 * 1024;

error_code cryptoFailure() { return TakeOpenSslError(Errc::opensslFailure); }

// HKDF-Expand-Label(secret, label, "", out.size()) of TLS 1.3.
error_code expandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                       std::span<uint8_t> out) {
    constexpr std::string_view prefix = "tls13 ";
    // The label's length, prefix included, has to fit one byte, so a label may have at most 249
    // characters.
    std::array<uint8_t, 2 + 1 + 255 + 1> info;
    size_t n = 0;
    // For a 32-byte output and the label "key" this builds 00 20, 09, "tls13 key", 00: 13 bytes.
    info[n++] = uint8_t(out.size() >> 8);
    info[n++] = uint8_t(out.size());
    info[n++] = uint8_t(prefix.size() + label.size());
    std::memcpy(&info[n], prefix.data(), prefix.size());
    n += prefix.size();
    std::memcpy(&info[n], label.data(), label.size());
    n += label.size();
    info[n++] = 0;  // no context

    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the KDF, so this one can go at once; freeing null
    // does nothing.
    EVP_KDF_free(kdf);
    if (!kctx) return cryptoFailure();
    // Expand only, because a traffic secret is already a pseudorandom key. The parameters point at
    // mode, secret and info, which must therefore outlive the derive call.
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), n),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(kctx);
    return ok ? error_code{} : cryptoFailure();
}

}  // namespace

// ---- Scatter ----

size_t Scatter::Left() const {
    // off_ counts only within the current buffer, so one subtraction corrects the sum: buffers of
    // 5 and 8 bytes with off_ at 2 leave 11.
    size_t n = 0;
    for (size_t i = at_; i < bufs_.size(); i++) n += bufs_[i].size();
    return n - off_;
}

// Hands out at most n bytes, and never past the end of one buffer, so callers loop until they have
// enough. The position moves over whatever is returned. For n above zero, an empty span means that
// no room is left.
std::span<uint8_t> Scatter::Next(size_t n) {
    while (at_ < bufs_.size() && off_ == bufs_[at_].size()) {
        at_++;
        off_ = 0;
    }
    if (at_ == bufs_.size()) return {};
    const size_t take = std::min(n, bufs_[at_].size() - off_);
    auto* p = static_cast<uint8_t*>(bufs_[at_].data()) + off_;
    off_ += take;
    return {p, take};
}

void Scatter::Skip(size_t n) {
    while (n > 0) {
        const size_t part = Next(n).size();
        // Running out of buffers ends the skip early, without an error.
        if (part == 0) return;
        n -= part;
    }
}

// Reads relative to the current position without moving it; i must be below Left(). With buffers
// of 5 and 8 bytes and off_ at 2, index 4 becomes 6, then byte 1 of the second buffer.
uint8_t& Scatter::At(size_t i) const {
    size_t at = at_;
    i += off_;
    while (i >= bufs_[at].size()) {
        i -= bufs_[at].size();
        at++;
    }
    return static_cast<uint8_t*>(bufs_[at].data())[i];
}

size_t Scatter::Put(std::span<const uint8_t> src) {
    size_t done = 0;
    while (done < src.size()) {
        const std::span<uint8_t> to = Next(src.size() - done);
        if (to.empty()) break;
        std::memcpy(to.data(), src.data() + done, to.size());
        done += to.size();
    }
    // Less than src.size() when the buffers filled up first.
    return done;
}

// ---- ByteBuffer ----

std::span<uint8_t> ByteBuffer::Room(size_t n) {
    // Moving the held bytes to the front is tried before growing. With capacity 100 and bytes 60
    // to 90 held, a request for 40 moves the 30 bytes and leaves 70 free; a request for 80 needs
    // 110 and grows to 200. Either way, spans handed out earlier are no longer valid.
    if (cap_ - end_ < n) {
        const size_t held = Size();
        if (data_ && held + n <= cap_) {
            std::memmove(data_.get(), data_.get() + begin_, held);
        } else {
            const size_t cap = std::max(held + n, 2 * cap_);
            auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
            if (held > 0) std::memcpy(grown.get(), data_.get() + begin_, held);
            data_ = std::move(grown);
            cap_ = cap;
        }
        begin_ = 0;
        end_ = held;
    }
    return {data_.get() + end_, cap_ - end_};
}

void ByteBuffer::Consume(size_t n) {
    begin_ += n;
    // Starting over at the front once empty spares a later Room call the move.
    if (begin_ == end_) begin_ = end_ = 0;
}

void ByteBuffer::Release() {
    // Held bytes are never dropped: with any left, the memory stays.
    if (!Empty()) return;
    data_.reset();
    cap_ = begin_ = end_ = 0;
}

// ---- TrafficKeys ----

TrafficKeys::TrafficKeys(const EVP_CIPHER* cipher, const EVP_MD* md, bool seal)
    : ctx_(EVP_CIPHER_CTX_new()), cipher_(cipher), md_(md), seal_(seal) {}

TrafficKeys::~TrafficKeys() {
    EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(secret_.data(), secret_.size());
    OPENSSL_cleanse(iv_.data(), iv_.size());
}

// Derives the key and IV for a secret and starts its numbering at zero. secret_ and seq_ change
// only once the cipher is keyed.
error_code TrafficKeys::Set(std::span<const uint8_t> secret) {
    if (!ctx_) return cryptoFailure();
    const int keyLen = EVP_CIPHER_get_key_length(cipher_);
    std::array<uint8_t, EVP_MAX_KEY_LENGTH> key;
    if (keyLen <= 0 || size_t(keyLen) > key.size()) return Errc::opensslFailure;
    error_code ec = expandLabel(md_, secret, "key", std::span(key.data(), size_t(keyLen)));
    if (!ec) ec = expandLabel(md_, secret, "iv", iv_);
    // No nonce is given yet; Begin supplies one for each record and keeps this key.
    if (!ec && EVP_CipherInit_ex(ctx_, cipher_, nullptr, key.data(), nullptr, seal_ ? 1 : 0) != 1) {
        ec = cryptoFailure();
    }
    OPENSSL_cleanse(key.data(), key.size());
    if (ec) return ec;
    // When the caller passes secret_ itself, wiping it first would destroy the bytes about to be
    // copied.
    if (secret.data() != secret_.data()) {
        OPENSSL_cleanse(secret_.data(), secret_.size());
        secret_.assign(secret.begin(), secret.end());
    }
    seq_ = 0;
    return {};
}

error_code TrafficKeys::Update() {
    // The next secret comes from the current one alone, so both ends reach the same keys by
    // updating at the same record. Set wipes the old secret as it stores the new.
    std::vector<uint8_t> next(secret_.size());
    error_code ec = expandLabel(md_, secret_, "traffic upd", next);
    if (!ec) ec = Set(next);
    OPENSSL_cleanse(next.data(), next.size());
    return ec;
}

error_code TrafficKeys::Begin(const uint8_t (&header)[5]) {
    // The per-record nonce: the IV with the sequence number, big-endian,
    // xored into its last eight bytes.
    std::array<uint8_t, 12> nonce = iv_;
    // Sequence number 258 (0x0102) xors 2 into the last byte and 1 into the one before.
    for (int i = 0; i < 8; i++) nonce[11 - i] ^= uint8_t(seq_ >> (8 * i));
    // Counted before the cipher calls, so a record that fails midway has still used up its number
    // and no nonce comes up twice under one key.
    seq_++;
    int n = 0;
    // The -1 keeps the direction chosen in Set. An update with no output buffer feeds the header
    // in as additional data: authenticated, not encrypted.
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) != 1 ||
        EVP_CipherUpdate(ctx_, nullptr, &n, header, sizeof header) != 1) {
        return cryptoFailure();
    }
    return {};
}

// ---- RecordLayer ----

RecordLayer::RecordLayer(const EVP_CIPHER* cipher, const EVP_MD* md, uint64_t keyLimit)
    : send_(cipher, md, true), recv_(cipher, md, false), keyLimit_(keyLimit) {}

boost::system::result<std::unique_ptr<RecordLayer>> RecordLayer::New(const EVP_CIPHER* cipher, const EVP_MD* md,
                                                                     std::span<const uint8_t> sendSecret,
                                                                     std::span<const uint8_t> recvSecret,
                                                                     uint64_t keyLimit) {
    // The record format below holds for AEADs with a 12-byte nonce and a 16-byte tag.
    if (!cipher || !md || EVP_CIPHER_get_mode(cipher) != EVP_CIPH_GCM_MODE || EVP_CIPHER_get_iv_length(cipher) != 12 ||
        sendSecret.empty() || recvSecret.empty()) {
        return error_code(Errc::opensslFailure);
    }
    std::unique_ptr<RecordLayer> r(new RecordLayer(cipher, md, keyLimit));
    if (auto ec = r->send_.Set(sendSecret)) return ec;
    if (auto ec = r->recv_.Set(recvSecret)) return ec;
    return r;
}

// Rounds up to whole records: maxPlain + 1 bytes cost two overheads, and zero bytes cost none.
size_t RecordLayer::SealedSize(size_t n) { return n + (n + maxPlain - 1) / maxPlain * recordOverhead; }

// Returns how many bytes of bufs were sealed, at most limit. On an error the count is 0, even if
// records were already added to out.
size_t RecordLayer::Seal(std::span<const asio::const_buffer> bufs, size_t limit, ByteBuffer& out, error_code& ec) {
    ec = {};
    // No record may follow the closing alert.
    if (alertSent_) {
        ec = asio::error::shut_down;
        return 0;
    }
    size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    total = std::min(total, limit);
    // An owed key update goes out even when there is no data; the call then returns 0 without an
    // error.
    if (total == 0 && !owesUpdate_) return 0;
    // Room for all of it, a key update owed and one this end's key limit calls for.
    out.Room(SealedSize(total) + 2 * (recordOverhead + 5));
    if (owesUpdate_ && (ec = sealKeyUpdate(out, false))) return 0;
    // The position in bufs carries over from record to record, so a record may span buffers and a
    // buffer may span records.
    size_t at = 0;
    size_t off = 0;
    size_t taken = 0;
    while (taken < total) {
        // The sequence number equals the records sealed under the current key. With a limit of 3,
        // records 0 to 2 carry data, record 3 is the key update, and the next data record is
        // number 0 under the new key.
        if (send_.Sequence() >= keyLimit_ && (ec = sealKeyUpdate(out, false))) return 0;
        const size_t n = std::min(maxPlain, total - taken);
        if ((ec = sealRecord(typeApplicationData, bufs, at, off, n, out))) return 0;
        taken += n;
    }
    return taken;
}

// Answers a peer's key update request without waiting for data to send.
error_code RecordLayer::SealOwed(ByteBuffer& out) {
    if (!owesUpdate_ || alertSent_) return {};
    return sealKeyUpdate(out, false);
}

void RecordLayer::SealAlert(ByteBuffer& out) {
    if (alertSent_) return;
    // Set before sealing, so there is one attempt at most, and Seal and SealOwed add nothing
    // afterwards.
    alertSent_ = true;
    // With no fault recorded, faultAlert_ is 0, which makes this a close_notify warning {1, 0}; a
    // record that failed authentication gives the fatal {2, 20}.
    const uint8_t alert[2] = {uint8_t(faultAlert_ ? 2 : 1), faultAlert_};
    [[maybe_unused]] error_code ignored = sealControl(typeAlert, alert, out);
}

error_code RecordLayer::sealKeyUpdate(ByteBuffer& out, bool request) {
    const uint8_t msg[5] = {keyUpdate, 0, 0, 1, uint8_t(request ? 1 : 0)};
    // The message must go out under the old key, since the peer switches only after reading it.
    // Any update sent settles the one owed, whichever reason prompted it.
    if (auto ec = sealControl(typeHandshake, msg, out)) return ec;
    owesUpdate_ = false;
    return send_.Update();
}

error_code RecordLayer::sealControl(uint8_t type, std::span<const uint8_t> body, ByteBuffer& out) {
    const asio::const_buffer piece(body.data(), body.size());
    size_t at = 0;
    size_t off = 0;
    return sealRecord(type, std::span(&piece, 1), at, off, body.size(), out);
}

error_code RecordLayer::sealRecord(uint8_t type, std::span<const asio::const_buffer> bufs, size_t& at, size_t& off,
                                   size_t len, ByteBuffer& out) {
    // Content, one type byte and the tag: 100 bytes of content make 117, written in the header as
    // 0 and 117.
    const size_t cipherLen = len + 1 + tagSize;
    uint8_t* p = out.Room(headerSize + cipherLen).data();
    // The outer type always says application data; the real type travels encrypted behind the
    // content.
    const uint8_t header[5] = {typeApplicationData, 3, 3, uint8_t(cipherLen >> 8), uint8_t(cipherLen)};
    std::memcpy(p, header, sizeof header);
    if (auto ec = send_.Begin(header)) return ec;
    EVP_CIPHER_CTX* ctx = send_.Context();
    uint8_t* w = p + headerSize;
    int n = 0;
    for (size_t left = len; left > 0;) {
        // Steps over used-up and empty buffers. The buffers must hold at least len bytes from this
        // position on.
        while (off == bufs[at].size()) {
            at++;
            off = 0;
        }
        const size_t take = std::min(bufs[at].size() - off, left);
        if (EVP_EncryptUpdate(ctx, w, &n, static_cast<const uint8_t*>(bufs[at].data()) + off, int(take)) != 1 ||
            size_t(n) != take) {
            return cryptoFailure();
        }
        w += take;
        off += take;
        left -= take;
    }
    if (EVP_EncryptUpdate(ctx, w, &n, &type, 1) != 1 || n != 1) return cryptoFailure();
    w += 1;
    // GCM's final step writes no bytes, so the tag goes directly after the encrypted type.
    if (EVP_EncryptFinal_ex(ctx, w, &n) != 1 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tagSize, w) != 1) {
        return cryptoFailure();
    }
    // Only now do the bytes count as held; an earlier return leaves out's contents as they were.
    out.Commit(headerSize + cipherLen);
    return {};
}

// An all-zero result without an error means more input is needed. Otherwise it gives the record's
// whole size and its inner size, type and padding included: a length field of 117 gives 122 and
// 101. Bad lengths are refused from the header alone, before the body arrives.
RecordLayer::Front RecordLayer::Peek(std::span<const uint8_t> in) {
    if (in.size() < headerSize) return {};
    // After the handshake every record is protected, and says so.
    if (in[0] != typeApplicationData) return {0, 0, fault(alertUnexpectedMessage, SSL_R_BAD_RECORD_TYPE)};
    const size_t len = size_t(in[3]) << 8 | in[4];
    if (len > maxCiphertext) return {0, 0, fault(alertRecordOverflow, SSL_R_ENCRYPTED_LENGTH_TOO_LONG)};
    // At least one byte must remain beside the tag, for the content type.
    if (len <= tagSize) return {0, 0, fault(alertBadRecordMac, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC)};
    if (in.size() < headerSize + len) return {};
    return {headerSize + len, len - tagSize, {}};
}

// Expects exactly one whole record, as measured by Peek, and room in dst for its inner size. dst
// is a copy, so the caller's position does not move. A count of 0 without an error means the
// record brought no application data.
RecordLayer::Opened RecordLayer::Open(std::span<const uint8_t> record, Scatter dst) {
    const size_t inner = record.size() - headerSize - tagSize;
    uint8_t header[5];
    std::memcpy(header, record.data(), sizeof header);
    if (auto ec = recv_.Begin(header)) return {0, ec};
    EVP_CIPHER_CTX* ctx = recv_.Context();
    // The tag goes in first: opening in place overwrites the ciphertext, not the tag.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tagSize,
                            const_cast<uint8_t*>(record.data() + headerSize + inner)) != 1) {
        return {0, cryptoFailure()};
    }
    const uint8_t* from = record.data() + headerSize;
    // Keeps the starting position, for wiping after a failure and for finding the type after
    // success.
    const Scatter start = dst;
    bool ok = true;
    for (size_t left = inner; left > 0 && ok;) {
        const std::span<uint8_t> to = dst.Next(left);
        int n = 0;
        ok = EVP_DecryptUpdate(ctx, to.data(), &n, from, int(to.size())) == 1 && size_t(n) == to.size();
        from += to.size();
        left -= to.size();
    }
    uint8_t none[16];
    int n = 0;
    // The tag is checked only here, after the plaintext has already been written to dst.
    if (!ok || EVP_DecryptFinal_ex(ctx, none, &n) != 1) {
        ERR_clear_error();
        // What did not authenticate is never left to be read.
        Scatter wipe = start;
        for (size_t left = inner; left > 0;) {
            const std::span<uint8_t> part = wipe.Next(left);
            if (part.empty()) break;
            OPENSSL_cleanse(part.data(), part.size());
            left -= part.size();
        }
        return {0, fault(alertBadRecordMac, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC)};
    }
    // Peek's limit lets the inner part reach maxPlain + 240 bytes, so the tighter limit of
    // maxPlain + 1 needs its own check.
    if (inner > maxInner) return {0, fault(alertRecordOverflow, SSL_R_DATA_LENGTH_TOO_LONG)};
    // The content type is the last byte that is not zero; zeros after it pad.
    size_t content = inner;
    uint8_t type = 0;
    while (content > 0 && (type = start.At(content - 1)) == 0) content--;
    if (content == 0) return {0, fault(alertUnexpectedMessage, SSL_R_BAD_RECORD_TYPE)};
    // Drops the type byte itself: "hi", 23, 0, 0 shrinks from 5 to 3 in the scan and to 2 here.
    content--;
    if (type == typeApplicationData) return {content, {}};
    if (type != typeAlert && type != typeHandshake) return {0, fault(alertUnexpectedMessage, SSL_R_BAD_RECORD_TYPE)};

    // Copied out because the content may lie across several of dst's buffers, while the parsers
    // need one run of bytes.
    std::vector<uint8_t> body(content);
    for (size_t i = 0; i < content; i++) body[i] = start.At(i);
    if (type == typeAlert) return {0, alert(body)};
    return {0, handshakeMessages(body)};
}

error_code RecordLayer::alert(std::span<const uint8_t> body) {
    if (body.size() != 2) return fault(alertDecodeError, SSL_R_INVALID_ALERT);
    // The level in body[0] is not consulted; the description alone decides.
    const uint8_t description = body[1];
    if (description == alertCloseNotify) return Errc::eof;
    // A warning that, in TLS 1.3, comes before a close_notify.
    if (description == alertUserCanceled) return {};
    // The peer's alert: the error TLS would report for it, whose text names it.
    return {int(ERR_PACK(ERR_LIB_SSL, 0, SSL_AD_REASON_OFFSET + description)), openSslCategory()};
}

// Messages may be split over records or share one, so bytes gather in handshake_ until a whole
// message is there.
error_code RecordLayer::handshakeMessages(std::span<const uint8_t> body) {
    if (handshake_.size() + body.size() > maxHandshake) return fault(alertIllegalParameter, SSL_R_EXCESSIVE_MESSAGE_SIZE);
    handshake_.insert(handshake_.end(), body.begin(), body.end());
    while (handshake_.size() >= 4) {
        // A type byte, then a three-byte big-endian length: 0, 1, 2 means 258.
        const size_t len = size_t(handshake_[1]) << 16 | size_t(handshake_[2]) << 8 | handshake_[3];
        if (len > maxHandshake) return fault(alertIllegalParameter, SSL_R_EXCESSIVE_MESSAGE_SIZE);
        if (handshake_.size() < 4 + len) break;
        const uint8_t type = handshake_[0];
        // Read before the erase below, which shifts the message out.
        const uint8_t first = len > 0 ? handshake_[4] : 0;
        handshake_.erase(handshake_.begin(), handshake_.begin() + ptrdiff_t(4 + len));
        if (type == newSessionTicket) continue;  // no resumption here
        if (type != keyUpdate) return fault(alertUnexpectedMessage, SSL_R_UNEXPECTED_MESSAGE);
        if (len != 1) return fault(alertDecodeError, SSL_R_LENGTH_MISMATCH);
        if (first > 1) return fault(alertIllegalParameter, SSL_R_BAD_KEY_UPDATE);
        // Keys change at a record's end: nothing of this record may follow.
        if (!handshake_.empty()) return fault(alertUnexpectedMessage, SSL_R_NOT_ON_RECORD_BOUNDARY);
        // The very next record is opened under the new key.
        if (auto ec = recv_.Update()) return ec;
        // A flag, not a count: several requests before the next send get one answer.
        if (first == 1) owesUpdate_ = true;
    }
    // Swapping gives the memory back, which clear() would keep.
    if (handshake_.empty()) std::vector<uint8_t>().swap(handshake_);
    return {};
}

// Only the first fault's alert is kept for SealAlert; later ones still return their own error.
// Nothing is sent from here.
error_code RecordLayer::fault(uint8_t alert, int reason) {
    if (!faultAlert_) faultAlert_ = alert;
    return {int(ERR_PACK(ERR_LIB_SSL, 0, reason)), openSslCategory()};
}

}  // namespace vorl
