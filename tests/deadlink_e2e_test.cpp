// A link to the server that goes silent, inside a network namespace made by
// the test: the client's keepalive ends the session, and once the link is back
// the pool dials afresh.
#include <sched.h>

#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"

namespace vorl::test {
namespace {

using testsupport::RunProcess;
using testsupport::Target;
using testsupport::TunnelProcess;
using tcp = asio::ip::tcp;

bool Sh(const std::string& cmd) { return RunProcess("/bin/sh", {"-c", cmd}).status.Exited(0); }

// Sends text through a local port and reads its echo; "" on failure.
std::string Exchange(tcp::socket& s, uint16_t port, const std::string& text) {
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return "";
    asio::write(s, asio::buffer(text), ec);
    std::string back(text.size(), '\0');
    asio::read(s, asio::buffer(back), ec);
    return ec ? "" : back;
}

// Takes the default keepalive (30 s interval, 10 s for the answer): about 40 s.
TEST(DeadLinkE2E, KeepaliveEndsTheSilentSessionAndTheClientDialsAfreshOnceTheLinkIsBack) {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "the kernel refuses a network namespace: " << strerror(errno);
    ASSERT_TRUE(Sh("ip link set lo up && ip addr add 10.77.0.1/32 dev lo && ip addr add 10.77.0.2/32 dev lo"));

    Target echo(Target::Kind::echo);
    uint16_t serverPort = testsupport::FreePort(), local = testsupport::FreePort();
    TunnelProcess server("s", fmt::format(R"({{"ServerAddr": "10.77.0.2:{}"}})", serverPort));
    ASSERT_TRUE(server.Started()) << server.Proc().Stdout();
    TunnelProcess client("c", fmt::format(R"({{"ServerAddr": "10.77.0.2:{}", "PoolSize": 1, )"
                                          R"("Services": [{{"LocalAddr": "127.0.0.1:{}", "RemoteAddr": "{}"}}]}})",
                                          serverPort, local, echo.Addr()));
    ASSERT_TRUE(client.Started()) << client.Proc().Stdout();

    asio::io_context io;
    tcp::socket held(io);
    ASSERT_EQ(Exchange(held, local, "before"), "before");

    ASSERT_TRUE(Sh(fmt::format("iptables -A OUTPUT -d 10.77.0.2 -j DROP && iptables -A INPUT -d 10.77.0.2 -j DROP")));
    auto dropped = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.Proc().WaitStderr("[ERR] qesh: keepalive failed", 60000ms)) << client.Proc().Stderr();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - dropped).count();
    std::cout << "keepalive ended the session " << seconds << " s after the link went silent\n";
    EXPECT_LE(seconds, 45) << "beyond the keepalive interval plus the answer's bound";

    // The connection carried by the dead session ends rather than hangs.
    timeval bound{10, 0};
    setsockopt(held.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::array<char, 16> buf;
    boost::system::error_code ec;
    held.read_some(asio::buffer(buf), ec);
    EXPECT_TRUE(ec && ec != asio::error::would_block) << ec.message();

    ASSERT_TRUE(Sh("iptables -F OUTPUT && iptables -F INPUT"));
    tcp::socket fresh(io);
    EXPECT_EQ(Exchange(fresh, local, "after"), "after") << client.Proc().Stdout() << client.Proc().Stderr();
    EXPECT_FALSE(client.Proc().Wait(0ms)) << "the client lives on";
}

}  // namespace
}  // namespace vorl::test
