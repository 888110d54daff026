#include "vorl/const.hpp"

#include <boost/asio/error.hpp>
#include <cctype>
#include <fmt/format.h>

namespace vorl {

std::string header::String() const {
    return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", Version(), MsgType(), Flags(),
                       StreamID(), Length());
}

namespace {

class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "vorl"; }
    std::string message(int ev) const override {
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
        }
        return "unknown error";
    }
};

}  // namespace

const std::error_category& category() {
    static const Category c;
    return c;
}

std::error_code make_error_code(Errc e) { return {int(e), category()}; }

std::string ErrorText(const std::error_code& ec) {
    std::string text = ec.message();
    if ((ec.category() == std::system_category() || ec.category() == std::generic_category()) && !text.empty()) {
        text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::error_code NormalizeEof(const std::error_code& ec) {
    static const std::error_code asioEof = boost::system::error_code(boost::asio::error::eof);
    if (ec == asioEof) return Errc::eof;
    return ec;
}

}  // namespace vorl
