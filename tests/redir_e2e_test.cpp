// Redirect mode inside a network namespace made by the test: a connection to
// an address that exists only there is diverted by a NAT rule to the redirect
// client and arrives, through the server, at the address it was meant for.
#include <sched.h>

#include "redir_linux.hpp"
#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"

namespace vorl::test {
namespace {

using testsupport::RunProcess;
using testsupport::TunnelProcess;

bool Sh(const std::string& cmd) { return RunProcess("/bin/sh", {"-c", cmd}).status.Exited(0); }

// Connects from src to dst:port, sends text and reads the echo; "" on failure.
std::string Exchange(const std::string& src, const std::string& dst, uint16_t port, const std::string& text) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    const auto from = asio::ip::make_address(src);
    s.open(from.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
    s.bind({from, 0}, ec);
    s.connect({asio::ip::make_address(dst), port}, ec);
    if (ec) return "";
    asio::write(s, asio::buffer(text), ec);
    std::string back(text.size(), '\0');
    asio::read(s, asio::buffer(back), ec);
    return ec ? "" : back;
}

// The rest of the redirect client's stream line that starts with prefix
// (with LogLevel "debug"), once it is there; "" when none comes.
std::string StreamLineAfter(TunnelProcess& redir, const std::string& prefix) {
    if (!redir.Proc().WaitStdout(prefix, 10000ms)) return "";
    const std::string out = redir.Proc().Stdout();
    const size_t at = out.find(prefix) + prefix.size();
    return out.substr(at, out.find('\n', at) - at);
}

TEST(RedirectE2E, DivertedConnectionReachesItsOriginalDestination) {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "the kernel refuses a network namespace: " << strerror(errno);
    ASSERT_TRUE(Sh("ip link set lo up && ip addr add 10.77.0.2/32 dev lo && ip addr add 10.77.0.9/32 dev lo"));

    uint16_t serverPort = testsupport::FreePort(), redirPort = testsupport::FreePort(), targetPort = testsupport::FreePort();
    testsupport::Target target([](asio::ip::tcp::socket s, size_t) { return testsupport::ServeEcho(std::move(s)); },
                               "10.77.0.2", targetPort);
    TunnelProcess server("s", fmt::format(R"({{"ServerAddr": "127.0.0.1:{}"}})", serverPort));
    ASSERT_TRUE(server.Started());
    TunnelProcess redir("r", fmt::format(R"({{"ServerAddr": "127.0.0.1:{}", "RedirServerAddr": "127.0.0.1:{}", "PoolSize": 2,
                                             "LogLevel": "debug"}})",
                                         serverPort, redirPort), {}, "Redir Server Listen on:");
    ASSERT_TRUE(redir.Started()) << redir.Proc().Stdout();
    EXPECT_TRUE(redir.Proc().WaitStdout(fmt::format("Redir Server Listen on: 127.0.0.1:{}", redirPort), 1000ms));

    // Without NAT there is no original destination to read.
    EXPECT_EQ(Exchange("127.0.0.1", "127.0.0.1", redirPort, "x"), "");
    EXPECT_TRUE(redir.Proc().WaitStdout("Cannot get destination address: ", 5000ms)) << redir.Proc().Stdout();
    EXPECT_EQ(target.Accepted(), 0u);

    // Connections from 10.77.0.9 to the target are diverted to the redirect client.
    ASSERT_TRUE(Sh(fmt::format("iptables -t nat -A OUTPUT -p tcp -s 10.77.0.9 -d 10.77.0.2 --dport {} "
                               "-j REDIRECT --to-ports {}", targetPort, redirPort)));
    EXPECT_EQ(Exchange("10.77.0.9", "10.77.0.2", targetPort, "hello through the tunnel"), "hello through the tunnel");
    EXPECT_EQ(Exchange("10.77.0.9", "10.77.0.2", targetPort, "again"), "again");
    EXPECT_EQ(target.Accepted(), 2u) << "the server dialled the original destination";
    // The stream's line names the listener and the original destination.
    const std::string line = StreamLineAfter(
        redir, fmt::format("stream end service=127.0.0.1:{} target=10.77.0.2:{} to_target=5 from_target=5 duration=",
                           redirPort, targetPort));
    EXPECT_TRUE(line.ends_with("s end=normal")) << redir.Proc().Stdout();
}

TEST(RedirectE2E, DivertedIPv6ConnectionReachesItsOriginalDestination) {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "the kernel refuses a network namespace: " << strerror(errno);
    ASSERT_TRUE(Sh("ip link set lo up && ip -6 addr add fd77::2/128 dev lo nodad && "
                   "ip -6 addr add fd77::9/128 dev lo nodad"));

    uint16_t serverPort = testsupport::FreePort(), redirPort = testsupport::FreePort(), targetPort = testsupport::FreePort();
    // IPv6 REDIRECT in OUTPUT sends the connection to ::1.
    if (!Sh(fmt::format("ip6tables -t nat -A OUTPUT -p tcp -s fd77::9 -d fd77::2 --dport {} "
                        "-j REDIRECT --to-ports {}", targetPort, redirPort))) {
        GTEST_SKIP() << "ip6tables cannot add a NAT rule here";
    }
    testsupport::Target target([](asio::ip::tcp::socket s, size_t) { return testsupport::ServeEcho(std::move(s)); },
                               "fd77::2", targetPort);
    TunnelProcess server("s", fmt::format(R"({{"ServerAddr": "127.0.0.1:{}"}})", serverPort));
    ASSERT_TRUE(server.Started());
    TunnelProcess redir("r", fmt::format(R"({{"ServerAddr": "127.0.0.1:{}", "RedirServerAddr": "[::1]:{}", "PoolSize": 2,
                                             "LogLevel": "debug"}})",
                                         serverPort, redirPort), {}, "Redir Server Listen on:");
    ASSERT_TRUE(redir.Started()) << redir.Proc().Stdout();

    EXPECT_EQ(Exchange("fd77::9", "fd77::2", targetPort, "hello over IPv6"), "hello over IPv6")
        << redir.Proc().Stdout() << server.Proc().Stdout();
    EXPECT_EQ(target.Accepted(), 1u) << "the server dialled the original IPv6 destination";
    const std::string line = StreamLineAfter(
        redir, fmt::format("stream end service=[::1]:{} target=[fd77::2]:{} to_target=15 from_target=15 duration=",
                           redirPort, targetPort));
    EXPECT_TRUE(line.ends_with("s end=normal")) << redir.Proc().Stdout();
}

TEST(RedirectDest, TextFromTheKernelsAddressRecord) {
    const unsigned char a[16] = {2, 0, 0x1F, 0x90, 10, 0, 0, 7};
    EXPECT_EQ(tunnel::DestText(a), "10.0.0.7:8080");
    const unsigned char b[16] = {2, 0, 0x00, 0x50, 127, 0, 0, 1};
    EXPECT_EQ(tunnel::DestText(b), "127.0.0.1:80");
    const unsigned char c[16] = {2, 0, 0xFF, 0xFF, 1, 2, 3, 4};
    EXPECT_EQ(tunnel::DestText(c), "1.2.3.4:65535");
    const unsigned char v6[16] = {0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(tunnel::DestText6(v6, 443), "[fd77::2]:443");
}

}  // namespace
}  // namespace vorl::test
