// TLS 1.3 records for a link whose handshake TLS has done: application data
// is sealed straight into the link's output buffer and opened straight into
// the reader's buffers, where TLS's own record layer would seal into a
// buffer of its own and open into one, each costing a copy of every byte.
// Built from the traffic secrets of the handshake; knows nothing of sockets.
//
// What comes after the handshake is followed as TLS 1.3 asks: a key update
// of the peer's is taken (and answered when the peer asks for one), session
// tickets are skipped, close_notify ends the input, any other alert fails it
// with the alert's reason. This end updates its own keys after
// recordsPerKey records.
#pragma once

#include <openssl/types.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vorl/error.hpp"

namespace vorl {

namespace asio = boost::asio;

// Bytes on their way to or from a socket: [begin, end) of a block that is
// made when first needed, grows on demand and goes when released empty.
class ByteBuffer {
public:
    size_t Size() const { return end_ - begin_; }
    bool Empty() const { return begin_ == end_; }
    uint8_t* Data() { return data_.get() + begin_; }
    const uint8_t* Data() const { return data_.get() + begin_; }
    // Room for at least n bytes after the held ones: the held bytes move to
    // the front when that makes the room, else the block grows.
    std::span<uint8_t> Room(size_t n);
    void Commit(size_t n) { end_ += n; }
    void Consume(size_t n);
    // Gives the block back when it holds nothing.
    void Release();

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t cap_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

// The keys of one direction: the AEAD key and IV of a traffic secret, and the
// sequence number of the next record.
class TrafficKeys {
public:
    TrafficKeys(const EVP_CIPHER* cipher, const EVP_MD* md, bool seal);
    ~TrafficKeys();
    TrafficKeys(const TrafficKeys&) = delete;
    TrafficKeys& operator=(const TrafficKeys&) = delete;

    // Takes secret as the current traffic secret; the sequence starts at 0.
    error_code Set(std::span<const uint8_t> secret);
    // The next generation of the secret (a key update).
    error_code Update();
    // Starts the next record: its nonce, and the record header as the
    // additional data.
    error_code Begin(const uint8_t (&header)[5]);
    EVP_CIPHER_CTX* Context() const { return ctx_; }
    uint64_t Sequence() const { return seq_; }

private:
    EVP_CIPHER_CTX* ctx_;
    const EVP_CIPHER* cipher_;
    const EVP_MD* md_;
    const bool seal_;
    std::vector<uint8_t> secret_;
    std::array<uint8_t, 12> iv_{};
    uint64_t seq_ = 0;
};

// A position in buffers that an open fills in order.
class Scatter {
public:
    explicit Scatter(std::span<const asio::mutable_buffer> bufs) : bufs_(bufs) {}
    // Bytes from the position to the end.
    size_t Left() const;
    // The next contiguous part of at most n bytes from the position on, which
    // moves past it; empty at the end.
    std::span<uint8_t> Next(size_t n);
    // Moves the position n bytes on.
    void Skip(size_t n);
    // The byte i bytes after the position.
    uint8_t& At(size_t i) const;
    // Copies what fits of src to the position and moves past it; returns
    // how much it copied.
    size_t Put(std::span<const uint8_t> src);

private:
    std::span<const asio::mutable_buffer> bufs_;
    size_t at_ = 0;   // the buffer the position is in
    size_t off_ = 0;  // and where in it
};

class RecordLayer {
public:
    // Largest plaintext of one record.
    static constexpr size_t maxPlain = 16384;
    static constexpr size_t headerSize = 5;
    static constexpr size_t tagSize = 16;
    // What one record adds to its plaintext: header, content type and tag.
    static constexpr size_t recordOverhead = headerSize + 1 + tagSize;
    // Records sealed under one key before this end moves to the next: the
    // bound TLS 1.3 sets for AES-GCM is 2^24.5 full records.
    static constexpr uint64_t recordsPerKey = uint64_t(1) << 24;

    // The cipher suite's AEAD and hash, and this end's and the peer's
    // traffic secrets.
    static boost::system::result<std::unique_ptr<RecordLayer>> New(const EVP_CIPHER* cipher, const EVP_MD* md,
                                                                   std::span<const uint8_t> sendSecret,
                                                                   std::span<const uint8_t> recvSecret,
                                                                   uint64_t keyLimit = recordsPerKey);

    // ---- sending ----

    // Bytes that sealing n bytes of application data adds up to at most.
    static size_t SealedSize(size_t n);
    // Seals up to limit bytes of bufs, in order, as application data records
    // of up to maxPlain bytes each, appended to out; a key update owed goes
    // first. Returns the bytes of bufs taken; none after an alert was sent.
    size_t Seal(std::span<const asio::const_buffer> bufs, size_t limit, ByteBuffer& out, error_code& ec);
    // A key update the peer asked for, still to go out before more data.
    bool OwesKeyUpdate() const { return owesUpdate_; }
    // Seals what is owed (the key update) on its own.
    error_code SealOwed(ByteBuffer& out);
    // A fault was met in the input whose alert has not gone out yet.
    bool OwesAlert() const { return faultAlert_ != 0 && !alertSent_; }
    // Seals close_notify, or, for a fault met in the input, the fatal alert
    // that names it; nothing is sealed after it.
    void SealAlert(ByteBuffer& out);

    // ---- receiving ----

    // How a record at the front of the input stands.
    struct Front {
        size_t total = 0;  // the record's size with its header; 0: not all here
        size_t inner = 0;  // what an open writes: the content, its type and any padding
        error_code ec;     // a header that is no record of this connection
    };
    Front Peek(std::span<const uint8_t> in);

    // What one record held.
    struct Opened {
        size_t plain = 0;  // application data, at the start of the destination
        error_code ec;     // close_notify (Errc::eof), the peer's alert, or a fault of the record
    };
    // Opens one whole record (Peek's total) at dst, which must have room for
    // Peek's inner bytes; dst may be the record's own payload (in place).
    // Other content than application data is taken here and leaves nothing
    // at dst to read. Bytes that did not authenticate are never left there.
    Opened Open(std::span<const uint8_t> record, Scatter dst);

private:
    RecordLayer(const EVP_CIPHER* cipher, const EVP_MD* md, uint64_t keyLimit);

    // Seals len bytes taken from bufs, starting at piece *at and offset *off,
    // as one record of the given content type; advances the position.
    error_code sealRecord(uint8_t type, std::span<const asio::const_buffer> bufs, size_t& at, size_t& off,
                          size_t len, ByteBuffer& out);
    // One record of an alert or a handshake message.
    error_code sealControl(uint8_t type, std::span<const uint8_t> body, ByteBuffer& out);
    error_code sealKeyUpdate(ByteBuffer& out, bool request);
    error_code handshakeMessages(std::span<const uint8_t> body);
    error_code alert(std::span<const uint8_t> body);
    // A fault of the input: the alert to answer it with, and the error.
    error_code fault(uint8_t alert, int reason);

    TrafficKeys send_;
    TrafficKeys recv_;
    const uint64_t keyLimit_;
    bool owesUpdate_ = false;
    bool alertSent_ = false;
    uint8_t faultAlert_ = 0;  // the fatal alert for a fault met; 0: none (close_notify)
    // Handshake messages after the handshake, gathered until whole.
    std::vector<uint8_t> handshake_;
};

}  // namespace vorl
