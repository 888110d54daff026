/*
 * Turns the layer's error values into text and brings OpenSSL and Asio failures into the one
 * error_code form. One category maps each Errc to a message, the other unpacks an OpenSSL code
 * that was stored as an int; make_error_code and TakeOpenSslError build the codes that point at
 * them. The only mutable state involved is the calling thread's OpenSSL queue, which
 * TakeOpenSslError drains. Callers clear that queue before an OpenSSL call, or an older failure
 * would be reported as the new one.
 */
#include "vorl/error.hpp"

#include <boost/asio/error.hpp>
#include <cctype>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "vorl/const.hpp"

namespace vorl {

namespace {

class Category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "vorl"; }
    std::string message(int ev) const override {
        // An int that matches no enumerator, 0 included, falls out of the switch to "unknown
        // error" below. With no default here, a compiler can warn when a new Errc has no text.
        switch (Errc(ev)) {
        case Errc::invalidVersion: return "invalid protocol version";
        case Errc::invalidMsgType: return "invalid msg type";
        case Errc::sessionShutdown: return "session shutdown";
        case Errc::streamsExhausted: return "streams exhausted";
        case Errc::duplicateStream: return "duplicate stream initiated";
        case Errc::recvWindowExceeded: return "recv window exceeded";
        case Errc::timeout: return "i/o deadline reached";
        case Errc::streamClosed: return "stream closed";
        case Errc::unexpectedFlag: return "unexpected flag";
        case Errc::remoteGoAway: return "remote end is not accepting connections";
        case Errc::connectionReset: return "connection reset";
        case Errc::connectionWriteTimeout: return "connection write timeout";
        case Errc::keepaliveTimeout: return "keepalive timeout";
        case Errc::frameTooBig: return "frame size is too big";
        case Errc::unknownCipher: return "Unknown cipher type";
        case Errc::pingFlood: return "too many unanswered pings";
        case Errc::sendWindowOverflow: return "send window overflow";
        case Errc::goAwayProtocolError: return "qesh protocol error";
        case Errc::goAwayInternalError: return "remote qesh internal error";
        case Errc::goAwayUnexpected: return "unexpected go away received";
        case Errc::eof: return "EOF";
        case Errc::unexpectedEof: return "unexpected EOF";
        case Errc::missingPort: return "missing port in address";
        case Errc::tooManyColons: return "too many colons in address";
        case Errc::missingBracket: return "missing ']' in address";
        case Errc::ioTimeout: return "i/o timeout";
        case Errc::backlogNotPositive: return "backlog must be positive";
        case Errc::keepAliveIntervalNotPositive: return "keep-alive interval must be positive";
        // Built from the constant, so the text follows if the limit changes.
        case Errc::windowTooSmall: return fmt::format("MaxStreamWindowSize must be larger than {}", initialStreamWindow);
        case Errc::maxStreamsNotPositive: return "MaxStreams must be positive";
        case Errc::poolSizeTooSmall: return "pool size must be at least 1";
        case Errc::noServers: return "pool needs at least one server address";
        case Errc::gaveUp: return "open given up while waiting for a dial";
        case Errc::authFailed: return "message authentication failed";
        case Errc::invalidKeySize: return "invalid key size";
        case Errc::shortBuffer: return "output buffer too small";
        case Errc::overlappingBuffers: return "input and output buffers overlap";
        case Errc::messageTooLong: return "message too long";
        case Errc::opensslFailure: return "OpenSSL cipher operation failed";
        case Errc::handshakeTimeout: return "tls handshake timed out";
        case Errc::notAuthenticated: return "peer not authenticated";
        case Errc::keyEncrypted: return "the key is encrypted; no pass phrase is asked for: give it unencrypted";
        case Errc::serverSpeaksPlain: return "the server seems to speak plain TCP, not TLS";
        case Errc::unknownPskIdentity: return "unknown pre-shared key identity";
        }
        return "unknown error";
    }
};

// What a peer's alert about this end's certificate or protocol means, in
// plain words; empty for other errors.
std::string_view alertMeaning(unsigned long e) {
    // Reason numbers are unique only within one OpenSSL library, so the library is checked first;
    // another library's reason could have the same number as one of these alerts.
    if (ERR_GET_LIB(e) != ERR_LIB_SSL) return {};
    switch (ERR_GET_REASON(e)) {
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED: return "the server requires a client certificate";
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA: return "the peer does not know the CA that signed this end's certificate";
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED: return "the peer finds this end's certificate expired";
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE: return "the peer refused this end's certificate";
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION: return "the peer speaks TLS below 1.3 only";
    default: return {};
    }
}

// The text of an OpenSSL error: its reason, after what it means when it is a
// peer's alert ("the server requires a client certificate: tlsv13 alert
// certificate required").
class OpenSslCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "openssl"; }
    std::string message(int ev) const override {
        // Goes through uint32_t because widening a negative int directly would sign-extend:
        // 0x80000001 would become 0xFFFFFFFF80000001 where unsigned long has 64 bits.
        const unsigned long e = static_cast<unsigned long>(static_cast<uint32_t>(ev));
        // Null when OpenSSL has no text for the reason; building a string from null would be
        // undefined.
        const char* reason = ERR_reason_error_string(e);
        std::string text = reason ? reason : "OpenSSL error";
        if (std::string_view meaning = alertMeaning(e); !meaning.empty()) return fmt::format("{}: {}", meaning, text);
        return text;
    }
};

}  // namespace

// Boost compares categories without an id by address, so this single object is what makes two
// OpenSSL codes comparable. It is built on first use, which also serves callers that run during
// static initialization.
const boost::system::error_category& openSslCategory() {
    static const OpenSslCategory c;
    return c;
}

error_code TakeOpenSslError(error_code fallback) {
    // Removes and returns the oldest entry. It has to come before the clear, which would otherwise
    // leave nothing but the fallback to return.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return fallback;
    // OpenSSL marks a system error with the top bit and keeps errno below it: 0x80000002 gives
    // errno 2. In the system category it can match the portable errc conditions.
    if (ERR_SYSTEM_ERROR(e)) return SystemError(ERR_GET_REASON(e));
    return {static_cast<int>(static_cast<uint32_t>(e)), openSslCategory()};
}

const boost::system::error_category& category() {
    static const Category c;
    return c;
}

// Boost finds this by argument-dependent lookup, which is what lets an Errc be returned or
// compared where an error_code is expected.
error_code make_error_code(Errc e) { return {int(e), category()}; }

std::string ErrorText(const error_code& ec) {
    std::string text = ec.message();
    // Other categories keep their case, so "EOF" and "MaxStreams must be positive" come out as
    // written.
    if ((ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) &&
        !text.empty()) {
        // tolower is undefined for negative values other than EOF, and a non-ASCII first byte is
        // negative where char is signed.
        text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

error_code NormalizeEof(const error_code& ec) {
    // Equality needs the category as well as the value, so a system error with the same number is
    // not taken for end of file.
    if (ec == boost::asio::error::eof) return Errc::eof;
    return ec;
}

}  // namespace vorl
