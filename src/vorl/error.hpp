// The layer's errors. Every error is a boost::system::error_code, the type Asio
// reports: the layer's own reasons are one category with one code per reason
// (identity is the code, the text is fixed), and system and OpenSSL errors keep
// their own codes and texts. Callers tell errors apart by code or condition,
// never by text.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <string>

namespace vorl {

using error_code = boost::system::error_code;

// The portable conditions (reset, refused, timed out) that system errors are
// classified by.
namespace errc = boost::system::errc;

enum class Errc {
    invalidVersion = 1,
    invalidMsgType,
    sessionShutdown,
    streamsExhausted,
    duplicateStream,
    recvWindowExceeded,
    timeout,
    streamClosed,
    unexpectedFlag,
    remoteGoAway,
    connectionReset,
    connectionWriteTimeout,
    keepaliveTimeout,
    frameTooBig,
    unknownCipher,
    // The peer sent pings faster than it read their replies.
    pingFlood,
    // A WindowUpdate took a stream's send window beyond 2^32-1 bytes.
    sendWindowOverflow,
    // Session-ending reasons from a received GoAway.
    goAwayProtocolError,
    goAwayInternalError,
    goAwayUnexpected,
    // End of input: none of the wanted bytes arrived / only some did.
    eof,
    unexpectedEof,
    // Malformed "host:port" text.
    missingPort,
    tooManyColons,
    missingBracket,
    // A connection attempt that took longer than its bound.
    ioTimeout,
    // Settings refused by VerifyConfig.
    backlogNotPositive,
    keepAliveIntervalNotPositive,
    windowTooSmall,
    maxStreamsNotPositive,
    // Pool set-up and opening.
    poolSizeTooSmall,
    noServers,
    gaveUp,  // an open whose caller stopped waiting for its slot's dial
    // Sealing and opening stream payloads.
    authFailed,          // tag mismatch or input shorter than the tag
    invalidKeySize,      // key shorter than the cipher needs
    shortBuffer,         // output span too small
    overlappingBuffers,  // output overlaps the input other than exactly in place
    messageTooLong,      // beyond what one OpenSSL call takes
    opensslFailure,      // OpenSSL failed without saying why
    // The TLS link.
    handshakeTimeout,
    notAuthenticated,
    keyEncrypted,  // a private key that asks for a pass phrase
    // A client's handshake met a server whose answer is no TLS record.
    serverSpeaksPlain,
    // A client offered a pre-shared key identity that the server's lookup
    // does not know.
    unknownPskIdentity,
};

}  // namespace vorl

template <>
struct boost::system::is_error_code_enum<vorl::Errc> : std::true_type {};

namespace vorl {

const boost::system::error_category& category();
error_code make_error_code(Errc e);

// OpenSSL's errors: the value is OpenSSL's packed error code, the text its reason.
const boost::system::error_category& openSslCategory();

// Takes the error at the head of this thread's OpenSSL queue and empties the
// queue, so that failures do not pile up there; fallback when it is empty.
// A failed system call reads as that system error.
error_code TakeOpenSslError(error_code fallback = Errc::opensslFailure);

// A system error from its errno value.
inline error_code SystemError(int err) { return {err, boost::system::system_category()}; }

// The text of an error as the program prints it. System errors read as the
// system's message with a lower-case first letter ("connection refused").
std::string ErrorText(const error_code& ec);

// Maps Asio's end-of-file to the layer's "EOF"; other errors pass unchanged.
error_code NormalizeEof(const error_code& ec);

}  // namespace vorl
