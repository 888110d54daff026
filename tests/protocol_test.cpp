/*
 * These tests pin down the tunnel header, a type byte followed by an address and a two-byte port
 * with the high byte first, from both directions. Decoder cases feed scripted bytes through a
 * FakeConn and check the target text or error as well as how many bytes were taken. Encoder cases
 * go from target text to bytes, and a round trip joins the two. Coroutine results are checked in
 * two steps: first that Await returned one, then whether it holds a value or an error. The
 * remaining tests call the address, hosts and port helpers directly, without an io_context.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol.hpp"
#include "support/tunnel_fake_conn.hpp"
#include "support/tunnel_test_io.hpp"
#include "vorl/const.hpp"

namespace tunnel {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Await;
using test::FakeConn;

// Joins the parts in order, so a header reads as type, address, port: {2}, mapped10005 and {0, 22}
// give 1 + 16 + 2 = 19 bytes.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The 16-byte form ::ffff:10.0.0.5. The decoder must print it exactly like the four-byte form, as
// 10.0.0.5.
const Bytes mapped10005 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5};

// Writes each group high byte first, so 0x2001 becomes 0x20, 0x01. Nothing is padded or checked: a
// full address needs all eight groups, with zeros spelled out.
Bytes V6(std::initializer_list<uint16_t> groups) {
    Bytes b;
    for (uint16_t g : groups) {
        b.push_back(uint8_t(g >> 8));
        b.push_back(uint8_t(g));
    }
    return b;
}

// Two digits per byte keep leading zeros, so {1, 10} gives "010a" and different byte strings can't
// produce the same text.
std::string HexOf(const Bytes& b) {
    std::string s;
    for (uint8_t x : b) s += fmt::format("{:02x}", x);
    return s;
}

TEST(DecodeTunnelHeader, TargetTexts) {
    struct Case {
        Bytes header;
        std::string want;
    };
    const Case cases[] = {
        {{1, 10, 0, 0, 5, 0, 22}, "10.0.0.5:22"},
        {Concat({{2}, mapped10005, {0, 22}}), "10.0.0.5:22"},
        {Concat({{2}, V6({0, 0, 0, 0, 0, 0, 0, 1}), {0, 80}}), "[::1]:80"},
        {Concat({{2}, V6({0, 0, 0, 0, 0, 0, 0, 0}), {0, 80}}), "[::]:80"},
        {Concat({{2}, V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), {1, 0xbb}}), "[2001:db8::1]:443"},
        {{1, 255, 255, 255, 255, 0xff, 0xff}, "255.255.255.255:65535"},
        {{1, 0, 0, 0, 0, 0, 0}, "0.0.0.0:0"},
        // RFC 5952: the first of two equally long zero runs is shortened, a
        // single zero group is not, hex is lower case without leading zeros.
        {Concat({{2}, V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), {0, 1}}), "[2001:db8::1:0:0:1]:1"},
        {Concat({{2}, V6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), {0, 1}}), "[2001:db8:0:1:1:1:1:1]:1"},
        {Concat({{2}, V6({0x2001, 0xdb8, 0, 0, 0, 1, 0, 0}), {0, 1}}), "[2001:db8::1:0:0]:1"},
        {Concat({{2}, V6({0xfe80, 0, 0, 0, 0xABCD, 0x0ef, 0, 0}), {0, 1}}), "[fe80::abcd:ef:0:0]:1"},
        {Concat({{2}, V6({1, 0, 0, 0, 0, 0, 0, 0}), {0, 1}}), "[1::]:1"},
        // IPv4-compatible and NAT64 addresses stay hexadecimal (inet_ntop
        // would print ::10.0.0.5).
        {Concat({{2}, V6({0, 0, 0, 0, 0, 0, 0x0a00, 5}), {0, 1}}), "[::a00:5]:1"},
        {Concat({{2}, V6({0x64, 0xff9b, 0, 0, 0, 0, 0x0a00, 5}), {0, 1}}), "[64:ff9b::a00:5]:1"},
        {Concat({{2}, V6({0, 0, 0, 0, 0xffff, 0, 0x0a00, 5}), {0, 1}}), "[::ffff:0:a00:5]:1"},
    };
    asio::io_context io;
    // The same table runs with two chunk sizes because the result must not depend on how the input
    // is split. The longest input here is 19 header bytes plus 2 of payload, well under 1000.
    for (size_t chunk : {size_t(1), size_t(1000)}) {
        for (const auto& c : cases) {
            // The payload follows at once; it must stay unread.
            FakeConn conn(io.get_executor(), Concat({c.header, {'P', 'Q'}}), {.chunk = chunk});
            auto r = Await(io, DecodeTunnelHeader(conn));
            ASSERT_TRUE(r);
            ASSERT_TRUE(*r) << HexOf(c.header) << ": " << r->error().message();
            EXPECT_EQ(**r, c.want) << HexOf(c.header) << " chunk " << chunk;
            // Exactly 7 bytes for type 1 and 19 for type 2. A decoder that read ahead would take
            // the P and Q that belong to whoever reads the connection next.
            EXPECT_EQ(conn.Consumed(), c.header.size()) << HexOf(c.header);
        }
    }
}

// Input that ends before the type byte or right after it gives plain EOF; ending inside the
// address or port gives unexpected EOF. A reset is reported as itself at either point. An unknown
// type is refused after one byte, leaving the rest unread.
TEST(DecodeTunnelHeader, Errors) {
    struct Case {
        Bytes input;
        error_code end;  // after the input
        std::string wantText;
        size_t wantConsumed;
    };
    const error_code eof = vorl::Errc::eof;
    const error_code reset = vorl::Errc::connectionReset;
    const Case cases[] = {
        {{}, eof, "EOF", 0},
        {{1}, eof, "EOF", 1},
        {{2}, eof, "EOF", 1},
        {{1, 10, 0, 0}, eof, "unexpected EOF", 4},
        {Concat({{2}, mapped10005, {0}}), eof, "unexpected EOF", 18},
        {{0, 10, 0, 0, 5, 0, 22}, eof, "Unknown Type", 1},
        {{3, 10, 0, 0, 5, 0, 22}, eof, "Unknown Type", 1},
        {{255}, eof, "Unknown Type", 1},
        {{}, reset, "connection reset", 0},
        {{1, 10}, reset, "connection reset", 2},
    };
    asio::io_context io;
    for (size_t chunk : {size_t(1), size_t(1000)}) {
        for (const auto& c : cases) {
            FakeConn conn(io.get_executor(), c.input, {.chunk = chunk, .end = c.end});
            auto r = Await(io, DecodeTunnelHeader(conn));
            ASSERT_TRUE(r);
            ASSERT_FALSE(*r) << HexOf(c.input);
            EXPECT_EQ(r->error().message(), c.wantText) << HexOf(c.input) << " chunk " << chunk;
            EXPECT_EQ(conn.Consumed(), c.wantConsumed) << HexOf(c.input);
        }
    }
    // The end-of-input errors are the layer's values, not look-alikes.
    FakeConn conn(io.get_executor(), {1, 10});
    // Compares the error value instead of its text. The input stops after one of the four address
    // bytes, so this is the unexpected case.
    EXPECT_EQ(Await(io, DecodeTunnelHeader(conn))->error(), vorl::Errc::unexpectedEof);
}

// Ports check the byte order: 443 is 0x01bb, hence {1, 0xbb}. An empty port encodes as 0, and
// without a host the header is just three bytes. The ssh case needs that name in the system's
// services database.
TEST(EncodeTunnelHeader, NumericTargets) {
    struct Case {
        std::string target;
        Bytes want;
    };
    const Case cases[] = {
        // Numeric IPv4 text travels IPv4-mapped.
        {"10.0.0.5:22", Concat({{2}, mapped10005, {0, 22}})},
        {"10.0.0.5:65535", Concat({{2}, mapped10005, {0xff, 0xff}})},
        {"[2001:db8::1]:443", Concat({{2}, V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), {1, 0xbb}})},
        {"[::1]:80", Concat({{2}, V6({0, 0, 0, 0, 0, 0, 0, 1}), {0, 80}})},
        {"[::ffff:10.0.0.5]:22", Concat({{2}, mapped10005, {0, 22}})},
        // The zone is not carried.
        {"[fe80::1%lo]:80", Concat({{2}, V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), {0, 80}})},
        // No host: type 0 and the port, refused by every decoder.
        {":80", {0, 0, 80}},
        {":", {0, 0, 0}},
        // Service names go through the resolver.
        {"10.0.0.5:ssh", Concat({{2}, mapped10005, {0, 22}})},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        auto r = Await(io, EncodeTunnelHeader(io.get_executor(), c.target));
        ASSERT_TRUE(r);
        ASSERT_TRUE(*r) << c.target << ": " << r->error().Text();
        EXPECT_EQ(HexOf(**r), HexOf(c.want)) << c.target;
    }
}

TEST(EncodeTunnelHeader, RoundTripsThroughDecoder) {
    asio::io_context io;
    for (std::string target : {"10.0.0.5:22", "[2001:db8::1]:443", "[::]:0", "192.168.1.254:8080"}) {
        auto enc = Await(io, EncodeTunnelHeader(io.get_executor(), target));
        ASSERT_TRUE(enc && *enc) << target;
        FakeConn conn(io.get_executor(), **enc);
        auto dec = Await(io, DecodeTunnelHeader(conn));
        ASSERT_TRUE(dec && *dec) << target;
        EXPECT_EQ(**dec, target);
    }
}

TEST(EncodeTunnelHeader, HostsFileNameTravelsMapped) {
    // localhost comes from /etc/hosts (127.0.0.1 on every system this runs on).
    asio::io_context io;
    auto r = Await(io, EncodeTunnelHeader(io.get_executor(), "localhost:80"));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().Text();
    EXPECT_EQ(HexOf(**r), "0200000000000000000000ffff7f0000010050");
}

// The error text names the whole target before the reason, so a caller can show it unchanged. The
// cases cover both splitting host from port and the port's range.
TEST(EncodeTunnelHeader, BadTextIsRefusedWithoutBytes) {
    struct Case {
        std::string target;
        std::string want;
    };
    const Case cases[] = {
        {"10.0.0.5", "address 10.0.0.5: missing port in address"},
        {"10.0.0.5:65536", "address 10.0.0.5:65536: invalid port"},
        {"::1:80", "address ::1:80: too many colons in address"},
        {"[::1:80", "address [::1:80: missing ']' in address"},
        {"[::1]80", "address [::1]80: missing port in address"},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        auto r = Await(io, EncodeTunnelHeader(io.get_executor(), c.target));
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r) << c.target;
        EXPECT_EQ(r->error().Text(), c.want);
    }
}

// The last argument picks the form for an IPv4 address: false gives type 1 with 7 bytes, true
// gives type 2 with the mapped 19 bytes.
TEST(HeaderBytes, DnsAnswerTravelsInFourBytes) {
    const auto a = asio::ip::make_address("10.0.0.5");
    EXPECT_EQ(HexOf(HeaderBytes(a, 22, false)), "010a0000050016");
    EXPECT_EQ(HexOf(HeaderBytes(a, 22, true)), "0200000000000000000000ffff0a0000050016");
    EXPECT_EQ(Port2Byte(0x1234), (std::array<uint8_t, 2>{0x12, 0x34}));
}

// Name and address must match on the same line, and any name after the address counts, aliases
// included. The hosts text is passed in, so the machine's own file plays no part.
TEST(ListedInHosts, MatchesNameAndAddress) {
    const std::string hosts =
        "127.0.0.1\tlocalhost\n"
        "# 10.0.0.9 commented\n"
        "10.0.0.5   db.internal  DB   # primary\n"
        "::1 ip6-localhost\n";
    const auto a10005 = asio::ip::make_address("10.0.0.5");
    EXPECT_TRUE(ListedInHosts(hosts, "db.internal", a10005));
    EXPECT_TRUE(ListedInHosts(hosts, "db", a10005));  // names are case-insensitive
    EXPECT_TRUE(ListedInHosts(hosts, "localhost", asio::ip::make_address("127.0.0.1")));
    EXPECT_FALSE(ListedInHosts(hosts, "db.internal", asio::ip::make_address("10.0.0.6")));
    EXPECT_FALSE(ListedInHosts(hosts, "commented", asio::ip::make_address("10.0.0.9")));
    // The address matches this line, but the word stands after the #, so trailing comments must be
    // cut before names are compared.
    EXPECT_FALSE(ListedInHosts(hosts, "primary", a10005));
    EXPECT_FALSE(ListedInHosts(hosts, "example.com", a10005));
}

// Digits alone are read as a number, with leading zeros allowed and empty text meaning 0; anything
// else, including a sign or a space, is looked up as a service name. Range must be checked before
// narrowing: 84936 would wrap to 19400 in 16 bits, and 4294984296 to 17000 in 32.
TEST(ResolvePort, NumbersAndServiceNames) {
    struct Case {
        std::string text;
        int want;  // the port, or -1 for an error
        std::string error;
    };
    const Case cases[] = {
        {"0", 0, ""},
        {"", 0, ""},
        {"65535", 65535, ""},
        {"000080", 80, ""},
        {"http", 80, ""},  // from the system's services database
        {"65536", -1, "invalid port"},
        {"84936", -1, "invalid port"},  // a resolver would take it modulo 65536
        {"4294984296", -1, "invalid port"},
        {"+17001", -1, "Service not found"},
        {" 17002", -1, "Service not found"},
        {"-1", -1, "Service not found"},
        {"http ", -1, "Service not found"},
        {"no-such-service", -1, "Service not found"},
    };
    for (const auto& c : cases) {
        // The quotes make empty text and stray spaces visible in a failure message.
        SCOPED_TRACE('"' + c.text + '"');
        // No case expects 12345, so a success that never stores the port fails the comparison
        // below.
        uint16_t port = 12345;
        const error_code ec = ResolvePort(c.text, port);
        if (c.want < 0) {
            EXPECT_EQ(vorl::ErrorText(ec), c.error);
        } else {
            EXPECT_FALSE(ec) << vorl::ErrorText(ec);
            EXPECT_EQ(port, c.want);
        }
    }
}

}  // namespace
}  // namespace tunnel
