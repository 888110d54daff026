/*
 * Converts between "host:port" target text and the binary header sent ahead of a stream's payload.
 * Encoding splits the text, asks the resolver where host or port is not numeric, picks the IPv4
 * layout from where the address came from and builds the bytes. Decoding reads the type byte
 * first, since it fixes how many bytes follow, then turns address and port back into text. The
 * functions share no state; the hosts file is read afresh for each host name that resolves.
 */
#include "protocol.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <netdb.h>
#include <sstream>

#include "vorl/const.hpp"

namespace tunnel {

namespace {

constexpr const char* hostsFile = "/etc/hosts";

// Also true for empty text, which is why an empty port takes the numeric path and becomes 0.
bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool equalFold(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // tolower is undefined for negative values, which a plain char above 127 may have, hence
        // the casts.
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// RFC 5952 text: lower-case hex groups without leading zeros, the longest run
// of two or more zero groups (the first of equally long ones) written as "::".
// Written here because inet_ntop prints IPv4-compatible addresses (::a00:5) in
// dotted form.
std::string ipv6Text(const asio::ip::address_v6::bytes_type& b) {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
    // Starting the best length at 1 keeps a lone zero group from being shortened, and the strict
    // comparison below keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs of two at
    // groups 2 and 5 and becomes 2001:db8::1:0:0:1.
    int runStart = -1, runLen = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > runLen) {
            runStart = i;
            runLen = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string s;
    for (int i = 0; i < 8; ++i) {
        if (i == runStart) {
            s += "::";
            // The loop's own increment steps over the last group of the run.
            i += runLen - 1;
            continue;
        }
        if (!s.empty() && s.back() != ':') s += ':';
        s += fmt::format("{:x}", g[i]);
    }
    return s;
}

std::string readHostsFile() {
    std::ifstream in(hostsFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads exactly buf.size() bytes: "EOF" when the input ends before the first
// of them, "unexpected EOF" when it ends after some.
asio::awaitable<error_code> readFull(vorl::Conn& conn, std::span<std::byte> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        auto [n, ec] = co_await conn.Read(buf.subspan(got));
        got += n;
        // Tested before the error, so an end or failure reported together with the last wanted
        // byte still counts as success.
        if (got == buf.size()) break;
        if (ec == vorl::Errc::eof && got > 0) co_return vorl::Errc::unexpectedEof;
        if (ec) co_return ec;
    }
    co_return error_code{};
}

}  // namespace

error_code ParsePort(std::string_view text, uint16_t& port) {
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
    // The caller's port stays unchanged on failure.
    if (!allDigits(text) || text.size() > 5) return Errc::invalidPort;
    unsigned v = 0;
    for (char c : text) v = v * 10 + unsigned(c - '0');
    if (v > 65535) return Errc::invalidPort;
    port = uint16_t(v);
    return {};
}

error_code ResolvePort(std::string_view text, uint16_t& port) {
    if (allDigits(text)) {
        // Leading zeros would otherwise count towards ParsePort's five-digit limit: "000080" is
        // passed on as "80". All zeros find no other digit, so the whole text is cut away and the
        // empty rest gives 0.
        const size_t first = std::min(text.find_first_not_of('0'), text.size());
        return ParsePort(text.substr(first), port);
    }
    const std::string name(text);
    servent entry{}, *found = nullptr;
    char buf[1024];
    // An unknown name can return 0 with a null result, so both are checked. The entry's port is in
    // network byte order.
    if (::getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
        return asio::error::service_not_found;
    }
    port = ntohs(uint16_t(found->s_port));
    return {};
}

std::string TargetText(const asio::ip::address& addr, uint16_t port) {
    if (addr.is_v4()) return fmt::format("{}:{}", addr.to_v4().to_string(), port);
    const auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
        return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), port);
    }
    return fmt::format("[{}]:{}", ipv6Text(v6.to_bytes()), port);
}

std::array<uint8_t, 2> Port2Byte(uint16_t port) { return {uint8_t(port >> 8), uint8_t(port)}; }

std::vector<uint8_t> HeaderBytes(const asio::ip::address& addr, uint16_t port, bool mapIPv4) {
    std::vector<uint8_t> h;
    h.reserve(maxHeaderSize);
    if (addr.is_v4() && !mapIPv4) {
        const auto b = addr.to_v4().to_bytes();
        h.push_back(addrTypeIPv4);
        h.insert(h.end(), b.begin(), b.end());
    } else {
        const auto v6 = addr.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4()) : addr.to_v6();
        const auto b = v6.to_bytes();
        h.push_back(addrTypeIPv6);
        h.insert(h.end(), b.begin(), b.end());
    }
    const auto p = Port2Byte(port);
    h.insert(h.end(), p.begin(), p.end());
    return h;
}

bool ListedInHosts(std::string_view hostsText, std::string_view name, const asio::ip::address& addr) {
    std::istringstream lines{std::string(hostsText)};
    std::string line;
    while (std::getline(lines, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string field;
        if (!(fields >> field)) continue;
        error_code ec;
        const auto listed = asio::ip::make_address(field, ec);
        // Compares parsed addresses, not text, so different spellings of one IPv6 address match. A
        // line that does not start with an address is skipped.
        if (ec || listed != addr) continue;
        while (fields >> field) {
            if (equalFold(field, name)) return true;
        }
    }
    return false;
}

asio::awaitable<Result<std::vector<uint8_t>>> EncodeTunnelHeader(asio::any_io_executor ex, std::string target) {
    HostPort hp;
    if (auto ec = SplitHostPort(target, hp)) co_return InContext("address " + target, ec);

    asio::ip::address addr;
    error_code notNumeric;
    // An empty host leaves notNumeric clear, so with a numeric port it needs no lookup.
    if (!hp.host.empty()) addr = asio::ip::make_address(hp.host, notNumeric);
    bool mapIPv4 = true;  // numeric text and hosts-file addresses
    uint16_t port = 0;

    if (allDigits(hp.port)) {
        // Done before any lookup, so a port out of range fails without a query.
        if (auto ec = ParsePort(hp.port, port)) co_return InContext("address " + target, ec);
    }
    if (notNumeric || !allDigits(hp.port)) {
        // A host or service name: the resolver runs it on its own thread.
        asio::ip::tcp::resolver resolver(ex);
        auto [ec, results] = co_await resolver.async_resolve(hp.host, hp.port, vorl::asTuple);
        if (ec) co_return InContext("lookup " + (hp.host.empty() ? hp.port : hp.host), ec);
        const auto ep = ChooseEndpoint(results, hp.bracketed);
        port = ep.port();
        // With a numeric host and a service name, the lookup supplies only the port; the address
        // and its mapped form stay as parsed.
        if (notNumeric) {
            addr = ep.address();
            mapIPv4 = ListedInHosts(readHostsFile(), hp.host, addr);
        }
    }

    if (hp.host.empty()) {
        // No address: type 0, then the port.
        const auto p = Port2Byte(port);
        co_return std::vector<uint8_t>{0, p[0], p[1]};
    }
    co_return HeaderBytes(addr, port, mapIPv4);
}

asio::awaitable<boost::system::result<std::string>> DecodeTunnelHeader(vorl::Conn& conn) {
    std::array<std::byte, maxHeaderSize> buf;
    const std::span<std::byte> all(buf);
    if (auto ec = co_await readFull(conn, all.first(1))) co_return ec;

    const auto type = std::to_integer<uint8_t>(buf[0]);
    const size_t addrLen = type == addrTypeIPv4 ? 4 : type == addrTypeIPv6 ? 16 : 0;
    if (addrLen == 0) co_return Errc::unknownType;
    // Asks for exactly the address and port, because payload bytes read beyond them would be lost
    // to the stream's next reader. This read counts from zero again, so input ending right after
    // the type byte gives "EOF".
    if (auto ec = co_await readFull(conn, all.subspan(1, addrLen + 2))) co_return ec;

    const auto* p = reinterpret_cast<const uint8_t*>(buf.data()) + 1;
    asio::ip::address addr;
    if (addrLen == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(p, 4, b.begin());
        addr = asio::ip::address_v4(b);
    } else {
        asio::ip::address_v6::bytes_type b;
        std::copy_n(p, 16, b.begin());
        addr = asio::ip::address_v6(b);
    }
    const uint16_t port = uint16_t(p[addrLen] << 8 | p[addrLen + 1]);
    co_return TargetText(addr, port);
}

}  // namespace tunnel
