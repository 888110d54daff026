// Client and server binaries together: local connections carried through the
// tunnel to real TCP targets.
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"
#include "support/pool_server.hpp"

namespace vorl::test {
namespace {

using testsupport::Target;
using testsupport::TunnelProcess;

using testsupport::ServiceEntry;

// extra: further members, each behind a comma.
std::string ServerConfig(uint16_t port, const std::string& cipher = "", const std::string& extra = "") {
    return testsupport::ServerJson(port, fmt::format(R"(, "Cipher": "{}", "Password": "pw"{})", cipher, extra));
}

std::string ClientConfig(uint16_t serverPort, const std::vector<ServiceEntry>& services, int64_t poolSize,
                         const std::string& cipher = "", const std::string& extra = "") {
    return testsupport::ClientJson(
        serverPort, services,
        fmt::format(R"(, "Cipher": "{}", "Password": "pw", "PoolSize": {}{})", cipher, poolSize, extra));
}

// Established TCP connections of the client process to port.
int ConnectionsTo(testsupport::TunnelProcess& client, uint16_t port) {
    return testsupport::TcpSocketsTo(client.Proc().Pid(), port, testsupport::tcpEstablished);
}

// Sends size random bytes through a local port and checks that the echo
// target returns them unchanged.
asio::awaitable<bool> EchoThrough(uint16_t port, size_t size, uint32_t seed) {
    return testsupport::EchoThrough(port, RandomBytes(size, seed));
}

// Sends mark over conn (the test server echoes it back behind the tunnel
// header) and counts it in through once it has come back.
asio::awaitable<void> MarkComesBack(asio::ip::tcp::socket& conn, std::string mark, int& through) {
    co_await asio::async_write(conn, asio::buffer(mark), asio::use_awaitable);
    std::string back;
    auto [ec, n] = co_await asio::async_read_until(conn, asio::dynamic_buffer(back), mark,
                                                   asio::as_tuple(asio::use_awaitable));
    if (!ec) through++;
}

class ClientE2E : public ::testing::Test {
protected:
    Loop loop;
    uint16_t serverPort = testsupport::FreePort();

    bool Echo(uint16_t port, size_t size = 1000, uint32_t seed = 1) { return loop.Run(EchoThrough(port, size, seed), 30s); }
};

TEST_F(ClientE2E, PoolSizeBoundsTheSessionsToTheServer) {
    Target echo(Target::Kind::echo);
    TunnelProcess server("s", ServerConfig(serverPort));
    ASSERT_TRUE(server.Started());
    uint16_t two = testsupport::FreePort(), hundred = testsupport::FreePort();
    TunnelProcess client("c", ClientConfig(serverPort, {{two, echo.Addr()}}, 2));
    ASSERT_TRUE(client.Started()) << client.Proc().Stdout();
    EXPECT_TRUE(client.Proc().WaitStdout(fmt::format("Listen on: 127.0.0.1:{} Remote server: {}", two, echo.Addr()), 1000ms));
    for (int i = 0; i < 5; i++) EXPECT_TRUE(Echo(two, 1000, i));
    EXPECT_EQ(ConnectionsTo(client, serverPort), 2) << "connections alternate between two sessions";

    // PoolSize 0 means 100 slots: every new connection gets a session of its own until then.
    TunnelProcess client2("c", ClientConfig(serverPort, {{hundred, echo.Addr()}}, 0));
    ASSERT_TRUE(client2.Started());
    for (int i = 0; i < 5; i++) EXPECT_TRUE(Echo(hundred, 1000, i));
    EXPECT_EQ(ConnectionsTo(client, serverPort), 2);
    EXPECT_EQ(ConnectionsTo(client2, serverPort), 5);
}

TEST_F(ClientE2E, ClientStartedBeforeItsServerWorksOnceTheServerIsUp) {
    Target echo(Target::Kind::echo);
    uint16_t local = testsupport::FreePort();
    TunnelProcess client("c", ClientConfig(serverPort, {{local, echo.Addr()}}, 2));
    ASSERT_TRUE(client.Started());
    EXPECT_FALSE(Echo(local));
    EXPECT_TRUE(client.Proc().WaitStdout("Connect to server fail: connection refused", 5000ms)) << client.Proc().Stdout();

    TunnelProcess server("s", ServerConfig(serverPort));
    ASSERT_TRUE(server.Started());
    EXPECT_TRUE(Echo(local));
    EXPECT_TRUE(Echo(local)) << "the second slot is dialled as well";
}

TEST_F(ClientE2E, TwoServicesKeepSeparateSessions) {
    Target echo1(Target::Kind::echo), echo2(Target::Kind::echo);
    TunnelProcess server("s", ServerConfig(serverPort));
    ASSERT_TRUE(server.Started());
    uint16_t a = testsupport::FreePort(), b = testsupport::FreePort();
    TunnelProcess client("c", ClientConfig(serverPort, {{a, echo1.Addr()}, {b, echo2.Addr()}}, 1));
    ASSERT_TRUE(client.Proc().WaitStdout(fmt::format("Listen on: 127.0.0.1:{}", a), 5000ms));
    ASSERT_TRUE(client.Proc().WaitStdout(fmt::format("Listen on: 127.0.0.1:{}", b), 5000ms));
    EXPECT_TRUE(Echo(a));
    EXPECT_TRUE(Echo(b));
    EXPECT_EQ(echo1.Accepted(), 1u);
    EXPECT_EQ(echo2.Accepted(), 1u);
    EXPECT_EQ(ConnectionsTo(client, serverPort), 2) << "one session per service";
}

// A server whose SYNs go unanswered: the client dials each slot once, however
// many local connections wait, and a local connection that closes while it
// waits is let go at once, before the dial ends.
TEST_F(ClientE2E, LocalConnectionsWaitingForAnUnansweredDialAreBounded) {
    PoolServer server(0, false, /*synsUnanswered=*/true);
    uint16_t local = testsupport::FreePort();
    TunnelProcess client("c", ClientConfig(server.Port(), {{local, "127.0.0.1:1"}}, 2));
    ASSERT_TRUE(client.Started());
    const int pid = client.Proc().Pid();
    auto dials = [&] { return testsupport::TcpSocketsTo(pid, server.Port(), testsupport::tcpSynSent); };
    const int before = testsupport::OpenSockets(pid);

    constexpr int apps = 50;
    std::vector<asio::ip::tcp::socket> conns;
    for (int i = 0; i < apps; i++) {
        conns.emplace_back(loop.io);
        conns.back().connect({asio::ip::make_address("127.0.0.1"), local});
    }
    // Every local connection accepted, and one dial per slot for all of them.
    EXPECT_TRUE(loop.RunUntil([&] { return dials() == 2 && testsupport::OpenSockets(pid) == before + apps + 2; }, 20s))
        << dials() << " dials, " << testsupport::OpenSockets(pid) - before << " sockets more than at start";

    // Applications that reset their connection release it at once; those that
    // only end their sending (a half-close, or a close that looks the same)
    // wait for the dial, which times out after 10 s.
    for (int i = 0; i < apps; i++) {
        if (i % 2 == 0) conns[i].set_option(asio::socket_base::linger(true, 0));
        conns[i].close();
    }
    EXPECT_TRUE(loop.RunUntil([&] {
        return testsupport::OpenSockets(pid) == before + apps / 2 + dials() && dials() == 2;
    }, 8s)) << dials() << " dials, " << testsupport::OpenSockets(pid) - before << " sockets more than at start";
    EXPECT_TRUE(loop.RunUntil([&] { return testsupport::OpenSockets(pid) == before; }, 30s))
        << testsupport::OpenSockets(pid) - before << " sockets more than at start";

    // A local connection that sent data keeps waiting, and the data arrives
    // once the server answers (the test server echoes the tunnel header and
    // the data). Connections reset before the client has looked at them (it
    // is stopped meanwhile) and accepted before this one are let go at once:
    // a socket reports its reset only once.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(loop.RunUntil([&] { return testsupport::AllThreadsStopped(pid); }, 5s));
    for (int i = 0; i < 10; i++) {
        asio::ip::tcp::socket early(loop.io);
        early.connect({asio::ip::make_address("127.0.0.1"), local});
        early.set_option(asio::socket_base::linger(true, 0));
        early.close();
    }
    asio::ip::tcp::socket sender(loop.io);
    sender.connect({asio::ip::make_address("127.0.0.1"), local});
    asio::write(sender, asio::buffer(std::string("sent while the dial waits")));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(loop.RunUntil([&] { return dials() == 1 && testsupport::OpenSockets(pid) == before + 2; }, 8s))
        << dials() << " dials, " << testsupport::OpenSockets(pid) - before << " sockets more than at start";
    server.StartAccepting();
    std::string back;
    auto [ec, n] = loop.Run(asio::async_read_until(sender, asio::dynamic_buffer(back), "sent while the dial waits",
                                                   asio::as_tuple(asio::use_awaitable)),
                            30s);
    EXPECT_FALSE(ec) << ec.message() << client.Proc().Stdout();
}

// A server that acknowledges no open: the session's unacknowledged opens reach
// their bound, a few more wait for room, and the client accepts no further
// connection meanwhile (they wait in its listener's queue, holding nothing in
// the process). Once the server answers, every connection goes through.
TEST_F(ClientE2E, ConnectionsBeyondWhatTheServerAcknowledgesWaitInTheListenersQueue) {
    PoolServer server(0, /*hold=*/true);
    uint16_t local = testsupport::FreePort();
    TunnelProcess client("c", ClientConfig(server.Port(), {{local, "127.0.0.1:1"}}, 1));
    ASSERT_TRUE(client.Started());

    // The session's bound on unacknowledged opens is 256. The first connection
    // has the session dialled, and its stream reach the server: opens that wait
    // for the dial are not held off.
    constexpr int apps = 600;
    std::vector<asio::ip::tcp::socket> conns;
    conns.emplace_back(loop.io);
    conns.back().connect({asio::ip::make_address("127.0.0.1"), local});
    ASSERT_TRUE(loop.RunUntil([&] { return server.Streams() == 1; }, 10s));
    for (int i = 1; i < apps; i++) {
        conns.emplace_back(loop.io);
        conns.back().connect({asio::ip::make_address("127.0.0.1"), local});
    }
    EXPECT_TRUE(loop.RunUntil([&] { return testsupport::AcceptQueue(local) >= 50; }, 20s))
        << testsupport::AcceptQueue(local) << " connections in the listener's queue";

    server.Release();
    int through = 0;
    for (int i = 0; i < apps; i++) {
        asio::co_spawn(loop.io, MarkComesBack(conns[i], fmt::format("connection {} through", i), through),
                       asio::detached);
    }
    EXPECT_TRUE(loop.RunUntil([&] { return through == apps; }, 60s)) << through << " of " << apps << " went through";
    EXPECT_EQ(testsupport::AcceptQueue(local), 0);
}

// With no server to reach, a local connection fails as a reset, never as an
// end of input that could pass for an empty answer, whether or not the
// application sent anything first.
TEST_F(ClientE2E, NoServerReachableResetsTheLocalConnection) {
    struct Case {
        std::string name, link, sent;
    };
    const Case cases[] = {
        {"plain, nothing sent", "", ""},
        {"plain, a request sent", "", "GET / HTTP/1.0\r\n\r\n"},
        {"tls, nothing sent", R"(, "Transport": "tls")", ""},
        {"tls, a request sent", R"(, "Transport": "tls")", "GET / HTTP/1.0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t local = testsupport::FreePort();
        // Nothing listens on serverPort.
        TunnelProcess client("c", testsupport::ClientJson(serverPort, {{local, "127.0.0.1:9"}},
                                                          R"(, "Password": "pw", "PoolSize": 1)" + c.link));
        ASSERT_TRUE(client.Started()) << client.Proc().Stdout();
        asio::ip::tcp::socket app(loop.io);
        app.connect({asio::ip::make_address("127.0.0.1"), local});
        if (!c.sent.empty()) asio::write(app, asio::buffer(c.sent));
        auto received = loop.Run(testsupport::ReadToEnd(app), 30s);
        EXPECT_EQ(received.end, asio::error::connection_reset)
            << received.end.message() << "\n" << client.Proc().Stdout();
        EXPECT_TRUE(received.got.empty());
    }
}

// A service whose RemoteAddr has no usable port is named in a start-up
// warning; its connections are reset, and the client's other service works.
TEST_F(ClientE2E, AServiceWithoutUsablePortIsWarnedAndTheOtherWorks) {
    Target echo(Target::Kind::echo);
    TunnelProcess server("s", ServerConfig(serverPort));
    ASSERT_TRUE(server.Started());
    for (const std::string remote : {"127.0.0.1:99999", "", "127.0.0.1:0"}) {
        SCOPED_TRACE(remote);
        const uint16_t bad = testsupport::FreePort(), good = testsupport::FreePort();
        TunnelProcess client("c", ClientConfig(serverPort, {{bad, remote}, {good, echo.Addr()}}, 1));
        ASSERT_TRUE(client.Proc().WaitStdout(fmt::format("Listen on: 127.0.0.1:{} ", bad), 5000ms));
        ASSERT_TRUE(client.Proc().WaitStdout(fmt::format("Listen on: 127.0.0.1:{} ", good), 5000ms));
        EXPECT_NE(client.Proc().Stdout().find(
                      fmt::format("Warning: service LocalAddr 127.0.0.1:{} RemoteAddr \"{}\": no usable port", bad, remote)),
                  std::string::npos)
            << client.Proc().Stdout();
        asio::ip::tcp::socket app(loop.io);
        app.connect({asio::ip::make_address("127.0.0.1"), bad});
        auto received = loop.Run(testsupport::ReadToEnd(app), 30s);
        EXPECT_EQ(received.end, asio::error::connection_reset) << received.end.message();
        EXPECT_TRUE(Echo(good));
    }
}

class ClientParallelE2E : public ClientE2E, public ::testing::WithParamInterface<std::string> {};

TEST_P(ClientParallelE2E, TwoHundredParallelConnectionsArriveIntact) {
    Target echo(Target::Kind::echo);
    TunnelProcess server("s", ServerConfig(serverPort, GetParam()));
    ASSERT_TRUE(server.Started());
    uint16_t local = testsupport::FreePort();
    TunnelProcess client("c", ClientConfig(serverPort, {{local, echo.Addr()}}, 4, GetParam()));
    ASSERT_TRUE(client.Started());

    std::mt19937 rng(42);
    int ok = 0, done = 0;
    for (int i = 0; i < 200; i++) {
        size_t size = rng() % (200 * 1024) + 1;
        asio::co_spawn(loop.io, [&, size, i]() -> asio::awaitable<void> {
            if (co_await EchoThrough(local, size, uint32_t(i))) ok++;
            done++;
        }, asio::detached);
    }
    EXPECT_TRUE(loop.RunUntil([&] { return done == 200; }, 120s));
    EXPECT_EQ(ok, 200) << client.Proc().Stdout() << server.Proc().Stdout();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ClientParallelE2E,
                         ::testing::Values("", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm"),
                         [](const auto& info) {
                             std::string n = info.param.empty() ? "plain" : info.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// A wider stream window on one end only: that end grants its peer more than
// the peer grants back, and bytes arrive intact both ways, plain and sealed.
TEST_F(ClientE2E, AWiderStreamWindowOnOneEndCarriesBytesBothWays) {
    struct Case {
        std::string serverExtra, clientExtra, cipher;
    };
    const std::string wide = R"(, "StreamWindow": 4194304)";
    const Case cases[] = {{"", wide, ""}, {wide, "", ""}, {wide, "", "aes-128-gcm"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("server" + c.serverExtra + " client" + c.clientExtra + " " + c.cipher);
        Target echo(Target::Kind::echo);
        const uint16_t port = testsupport::FreePort(), local = testsupport::FreePort();
        TunnelProcess server("s", ServerConfig(port, c.cipher, c.serverExtra));
        ASSERT_TRUE(server.Started()) << server.Proc().Stdout();
        TunnelProcess client("c", ClientConfig(port, {{local, echo.Addr()}}, 0, c.cipher, c.clientExtra));
        ASSERT_TRUE(client.Started()) << client.Proc().Stdout();
        EXPECT_TRUE(Echo(local, 12 * 1024 * 1024, 7));
    }
}

// A real HTTP client fetching a 100 MB file from a real web server through
// the tunnel.
TEST_F(ClientE2E, CurlFetchesAHundredMegabytesThroughTheTunnel) {
    testsupport::TempDir www;
    {
        std::ofstream f(www / "big.bin", std::ios::binary);
        auto chunk = RandomBytes(1 << 20, 77);
        for (int i = 0; i < 100; i++) f.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size()));
    }
    uint16_t webPort = testsupport::FreePort();
    testsupport::Process web("/usr/bin/env", {"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(webPort), "--directory", www.Path().string()});
    ASSERT_TRUE(web.WaitStderr("Serving HTTP", 10000ms) || web.WaitStdout("Serving HTTP", 1000ms));

    TunnelProcess server("s", ServerConfig(serverPort, "aes-128-gcm"));
    ASSERT_TRUE(server.Started());
    uint16_t local = testsupport::FreePort();
    TunnelProcess client("c", ClientConfig(serverPort, {{local, fmt::format("127.0.0.1:{}", webPort)}}, 0, "aes-128-gcm"));
    ASSERT_TRUE(client.Started());

    auto fetched = www / "fetched.bin";
    auto r = testsupport::RunProcess("/usr/bin/curl", {"-sS", "-o", fetched, fmt::format("http://127.0.0.1:{}/big.bin", local)}, {}, std::chrono::milliseconds(120000));
    ASSERT_TRUE(r.status.Exited(0)) << r.status.String() << r.err;
    auto cmp = testsupport::RunProcess("/usr/bin/cmp", {www / "big.bin", fetched});
    EXPECT_TRUE(cmp.status.Exited(0)) << cmp.out << cmp.err;
    web.Signal(SIGTERM);
}

}  // namespace
}  // namespace vorl::test

namespace vorl::test {
namespace {

// iperf3, a real traffic generator, through client and server in both directions.
TEST_F(ClientE2E, Iperf3RunsThroughTheTunnel) {
    uint16_t iperfPort = testsupport::FreePort();
    testsupport::Process iperfServer("/usr/bin/iperf3", {"-s", "--forceflush", "-B", "127.0.0.1", "-p", std::to_string(iperfPort)});
    ASSERT_TRUE(iperfServer.WaitStdout("Server listening", 10000ms)) << iperfServer.Stderr();

    TunnelProcess server("s", ServerConfig(serverPort, "aes-128-gcm"));
    ASSERT_TRUE(server.Started());
    uint16_t local = testsupport::FreePort();
    TunnelProcess client("c", ClientConfig(serverPort, {{local, fmt::format("127.0.0.1:{}", iperfPort)}}, 2, "aes-128-gcm"));
    ASSERT_TRUE(client.Started());

    for (const char* direction : {"", "-R"}) {
        std::vector<std::string> args = {"-c", "127.0.0.1", "-p", std::to_string(local), "-t", "2", "-J"};
        if (*direction) args.push_back(direction);
        auto r = testsupport::RunProcess("/usr/bin/iperf3", args, {}, std::chrono::milliseconds(60000));
        EXPECT_TRUE(r.status.Exited(0)) << direction << " " << r.status.String() << r.out << r.err;
        EXPECT_NE(r.out.find("\"bits_per_second\""), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace vorl::test
