/*
 * Sets the options of TCP sockets, splits host:port text and picks one endpoint from a resolver's
 * answer. The functions keep no state between calls. Failures come back as error codes, except in
 * ChooseEndpoint, which reports none and relies on a non-empty range.
 */
#include "vorl/util.hpp"

#include "vorl/const.hpp"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vorl {

error_code SetTcpOptions(boost::asio::ip::tcp::socket& socket) {
    if (!socket.is_open()) return make_error_code(errc::bad_file_descriptor);
    return SetTcpOptions(socket.native_handle());
}

error_code SetTcpOptions(int fd) {
    const struct {
        int level, name, value;
    } options[] = {
        {IPPROTO_TCP, TCP_NODELAY, 1},    {SOL_SOCKET, SO_KEEPALIVE, 1}, {IPPROTO_TCP, TCP_KEEPIDLE, 15},
        {IPPROTO_TCP, TCP_KEEPINTVL, 15}, {IPPROTO_TCP, TCP_KEEPCNT, 9},
    };
    // Options set before a failing one stay set on the descriptor; nothing is rolled back.
    for (const auto& o : options) {
        if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) {
            return SystemError(errno);
        }
    }
    return {};
}

error_code SplitHostPort(std::string_view text, HostPort& out) {
    out = {};
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        size_t end = text.find(']');
        if (end == std::string_view::npos) return Errc::missingBracket;
        if (end + 1 == text.size() || text[end + 1] != ':') return Errc::missingPort;
        host = text.substr(1, end - 1);
        port = text.substr(end + 2);
        out.bracketed = true;
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return Errc::missingPort;
        host = text.substr(0, colon);
        // Outside brackets a second colon is ambiguous: "::1:80" leaves the host "::1" and is
        // refused, while "[::1]:80" takes the branch above.
        if (host.find(':') != std::string_view::npos) return Errc::tooManyColons;
        // May be empty: "host:" succeeds with no port text, so checking the number is left to the
        // caller.
        port = text.substr(colon + 1);
    }
    out.host = host;
    out.port = port;
    return {};
}

boost::asio::ip::tcp::endpoint ChooseEndpoint(const boost::asio::ip::tcp::resolver::results_type& results, bool wantIPv6) {
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v6() == wantIPv6) return entry.endpoint();
    }
    return results.begin()->endpoint();
}

}  // namespace vorl
