// SIGTERM: the server stops taking connections and streams, lets the open
// transfers finish within ShutdownTimeout, and exits with status 0.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs the server and client binaries as separate processes, opens TCP connections through the
// client's local port to a target inside the test, and sends SIGTERM while they are open. The
// tests share one order: prove that the transfer reached its target, wait until the process
// catches SIGTERM, signal it, then check how the connections end and which status the process
// exits with. Where a later step depends on the signal having been taken, a refused connection to
// the listening port serves as the proof. The last test puts a relay between client and server to
// hold a TLS handshake back past that moment.
std::string Config(uint16_t serverPort, const std::string& extra) { return ServerJson(serverPort, extra); }

// The extra text is spliced in just before the closing brace of the JSON, so it has to begin with
// a comma. With serverPort 20001 and local 20002 the result names 20001 in ServerAddr, holds one
// service listening on 20002, and ends in "PoolSize": 2.
std::string ClientConfig(uint16_t serverPort, uint16_t local, const std::string& target) {
    return ClientJson(serverPort, {{local, target}}, R"(, "PoolSize": 2)");
}

// Whether connecting to port is refused, within a bound.
bool ListenerClosed(asio::io_context& io, uint16_t port) {
    // 200 tries with 50 ms between them give the listener about 10 seconds to go away.
    for (int i = 0; i < 200; i++) {
        tcp::socket probe(io);
        boost::system::error_code ec;
        probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        // Any connect error counts as closed. A probe that does connect is dropped at the end of
        // its pass, so it leaves no connection open.
        if (ec) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(ShutdownE2E, TransfersUnderWayFinishAndTheServerExitsWithZero) {
    Target echo(Target::Kind::echo);
    const uint16_t serverPort = FreePort(), local = FreePort();
    TunnelProcess server("s", Config(serverPort, R"(, "ShutdownTimeout": 60)"));
    ASSERT_TRUE(server.Started());
    TunnelProcess client("c", ClientConfig(serverPort, local, echo.Addr()));
    ASSERT_TRUE(client.Started());

    // Twenty transfers, each half sent and echoed when the server is told to stop.
    constexpr int transfers = 20;
    // Each application sends 256 KiB before the signal and 256 KiB after it. The two halves use
    // different letters, so a stale or repeated first half can't pass for the second.
    constexpr size_t half = 256 * 1024;
    const std::string first(half, 'a'), second(half, 'b');
    asio::io_context io;
    std::vector<tcp::socket> apps;
    for (int i = 0; i < transfers; i++) {
        apps.emplace_back(io);
        apps.back().connect({asio::ip::make_address("127.0.0.1"), local});
        asio::write(apps.back(), asio::buffer(first));
    }
    // Reading every first half back proves that all twenty streams are open through to the target.
    // Without this, a stream still being set up at the signal could be refused, which is not what
    // this test is about.
    for (auto& app : apps) {
        std::string back(half, '\0');
        asio::read(app, asio::buffer(back));
        ASSERT_EQ(back, first);
    }
    // SIGTERM ends a process that has no handler for it, and the exit status checked below would
    // then be missing.
    ASSERT_TRUE(server.Proc().WaitCatching(SIGTERM, 10s));
    server.Proc().Signal(SIGTERM);

    EXPECT_TRUE(ListenerClosed(io, serverPort)) << "the server still accepts connections after SIGTERM";

    int complete = 0;
    for (auto& app : apps) {
        boost::system::error_code ec;
        asio::write(app, asio::buffer(second), ec);
        std::string back(half, '\0');
        // A failed write leaves ec set, which skips the read and keeps this transfer out of the
        // count. The loop still goes on, so the final count tells how many of the twenty survived.
        if (!ec) asio::read(app, asio::buffer(back), ec);
        if (!ec && back == second) complete++;
        // Closing ends this transfer for the server too, while the later ones stay open until
        // their turn.
        app.close();
    }
    EXPECT_EQ(complete, transfers) << server.Proc().Stdout();
    // 30 seconds is less than the ShutdownTimeout of 60, so an exit in time comes from the
    // transfers being done and not from the bound running out.
    auto status = server.Proc().Wait(30s);
    ASSERT_TRUE(status) << "the server did not exit once its transfers were done" << server.Proc().Stderr();
    EXPECT_TRUE(status->Exited(0)) << status->String() << server.Proc().Stderr();
}

TEST(ShutdownE2E, TheBoundEndsAStuckTransferAndASecondSigtermEndsAtOnce) {
    Target sink(Target::Kind::sink);
    const uint16_t serverPort = FreePort(), local = FreePort();
    // One client serves both rows. It starts before any server exists and has to find a new server
    // on the same port in the second row.
    TunnelProcess client("c", ClientConfig(serverPort, local, sink.Addr()));
    ASSERT_TRUE(client.Started());

    struct Row {
        std::string name;
        std::string extra;
        int sigterms;
        int status;
    };
    // The first row exits through its bound, with status 0. In the second the bound of 600 seconds
    // is far longer than the 20 second wait below, so only the second signal can explain the exit,
    // with status 1.
    const Row rows[] = {
        {"bound of one second", R"(, "ShutdownTimeout": 1)", 1, 0},
        {"second SIGTERM", R"(, "ShutdownTimeout": 600)", 2, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TunnelProcess server("s", Config(serverPort, r.extra));
        ASSERT_TRUE(server.Started());
        // A transfer that never ends: the target never reads.
        const size_t before = sink.Accepted();
        asio::io_context io;
        tcp::socket app(io);
        app.connect({asio::ip::make_address("127.0.0.1"), local});
        asio::write(app, asio::buffer(std::string(1000, 'x')));
        // The sink's count runs on across the rows, so it is compared with its value from before
        // this connection. The 10 seconds also cover the client's link to a server that has only
        // just started.
        const bool reached = [&] {
            for (int i = 0; i < 200; i++) {
                if (sink.Accepted() > before) return true;
                std::this_thread::sleep_for(50ms);
            }
            return false;
        }();
        ASSERT_TRUE(reached);
        ASSERT_TRUE(server.Proc().WaitCatching(SIGTERM, 10s));
        server.Proc().Signal(SIGTERM);
        if (r.sigterms == 2) {
            // Signals of one kind merge while pending: the second goes once
            // the first has been taken, which closes the listener.
            ASSERT_TRUE(ListenerClosed(io, serverPort));
            server.Proc().Signal(SIGTERM);
        }
        auto status = server.Proc().Wait(20s);
        ASSERT_TRUE(status) << "the server did not exit";
        EXPECT_TRUE(status->Exited(r.status)) << status->String();
    }
}

// A transfer that the stop cuts never looks complete: the application and the
// target each read a reset, whichever end of the tunnel is stopped.
TEST(ShutdownE2E, ATransferCutByTheStopIsResetOnBothSides) {
    struct Row {
        std::string name;
        bool stopServer;  // else the client
        std::string extra;
        int sigterms;
        int status;
    };
    const Row rows[] = {
        {"client, bound", false, R"(, "ShutdownTimeout": 2)", 1, 0},
        {"server, bound", true, R"(, "ShutdownTimeout": 2)", 1, 0},
        {"server, second SIGTERM", true, R"(, "ShutdownTimeout": 600)", 2, 1},
    };
    constexpr size_t size = 64 * 1024;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The target sends its part of the transfer, takes the application's,
        // then waits for more and tells how its input ended.
        std::promise<void> tookUpload;
        // Both promises are declared before the target, so they outlive its thread, which sets
        // them and is joined in the target's destructor.
        std::promise<boost::system::error_code> targetEnd;
        Target target([&](tcp::socket s, size_t n) -> asio::awaitable<void> {
            // Only the first connection plays the transfer: a promise can be set once, and a
            // second set_value would throw.
            if (n > 0) co_return;
            co_await asio::async_write(s, asio::buffer(std::string(size, 'd')), asio::as_tuple(asio::use_awaitable));
            std::string upload(size, '\0');
            co_await asio::async_read(s, asio::buffer(upload), asio::as_tuple(asio::use_awaitable));
            tookUpload.set_value();
            // ReadToEnd returns the error that ended the reading: eof for an orderly close, which
            // would look like a complete transfer, or connection_reset for a cut one.
            auto rest = co_await ReadToEnd(s);
            targetEnd.set_value(rest.end);
        });
        const uint16_t serverPort = FreePort(), local = FreePort();
        TunnelProcess server("s", Config(serverPort, r.extra));
        ASSERT_TRUE(server.Started());
        // Both processes get the same ShutdownTimeout, but only one of them is signalled. In the
        // first row the client's extra text becomes "PoolSize": 1 followed by "ShutdownTimeout":
        // 2.
        TunnelProcess client("c", ClientJson(serverPort, {{local, target.Addr()}}, R"(, "PoolSize": 1)" + r.extra));
        ASSERT_TRUE(client.Started());
        Process& stopped = r.stopServer ? server.Proc() : client.Proc();
        // The port whose refusal shows that the signal was taken: the server's own port, or the
        // client's service port.
        const uint16_t stoppedPort = r.stopServer ? serverPort : local;

        vorl::test::Loop loop;
        tcp::socket app(loop.io);
        app.connect({asio::ip::make_address("127.0.0.1"), local});
        asio::write(app, asio::buffer(std::string(size, 'u')));
        std::string download(size, '\0');
        asio::read(app, asio::buffer(download));
        auto took = tookUpload.get_future();
        // By now each side has read the full 64 KiB of the other, so all that is left for either
        // to read is how the connection ends.
        ASSERT_EQ(took.wait_for(20s), std::future_status::ready) << "the upload did not reach the target";

        ASSERT_TRUE(stopped.WaitCatching(SIGTERM, 10s));
        stopped.Signal(SIGTERM);
        if (r.sigterms == 2) {
            ASSERT_TRUE(ListenerClosed(loop.io, stoppedPort));
            stopped.Signal(SIGTERM);
        }
        auto appEnd = loop.Run(ReadToEnd(app), 30s);
        EXPECT_EQ(appEnd.end, asio::error::connection_reset) << "the application read: " << appEnd.end.message();
        auto end = targetEnd.get_future();
        ASSERT_EQ(end.wait_for(30s), std::future_status::ready) << "the target's input did not end";
        const auto targetGot = end.get();
        EXPECT_EQ(targetGot, asio::error::connection_reset) << "the target read: " << targetGot.message();
        auto status = stopped.Wait(20s);
        ASSERT_TRUE(status) << "the stopped process did not exit";
        EXPECT_TRUE(status->Exited(r.status)) << status->String();
    }
}

// Copies from one socket to the other until either fails, then ends the other's sending.
asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buf;
    for (;;) {
        // The end of input arrives as an error as well, so an orderly close and a failure both
        // leave the loop here.
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) break;
    }
    boost::system::error_code ignored;
    // Only the sending side is shut, so the opposite direction can still carry data. The error is
    // ignored because the socket may already be gone.
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

// A TLS handshake that completes after SIGTERM gets no stream: a relay in
// front of the server connects to it at once but passes the client's bytes on
// only after the server has taken SIGTERM, while a stuck transfer of another
// client keeps the server running.
TEST(ShutdownE2E, AHandshakeCompletedAfterSigtermGetsNoStream) {
    // The server and both clients share these settings. The 5 seconds bound how long the stuck
    // transfer can hold the server after the signal.
    constexpr const char* tls = R"(, "Transport": "tls", "Password": "pw", "PoolSize": 1, "ShutdownTimeout": 5)";
    Target sink(Target::Kind::sink), late(Target::Kind::closeAtOnce);
    const uint16_t serverPort = FreePort(), stuckLocal = FreePort(), lateLocal = FreePort();
    TunnelProcess server("s", Config(serverPort, tls));
    ASSERT_TRUE(server.Started());
    const int serverPid = server.Proc().Pid();

    // Connection 0 is the late client's link; any later connection opens the gate.
    std::unique_ptr<asio::steady_timer> gate;
    Target relay([&](tcp::socket client, size_t n) -> asio::awaitable<void> {
        if (n > 0) {
            if (gate) gate->cancel();
            co_return;
        }
        tcp::socket upstream(client.get_executor());
        // Connecting before any client byte is passed on lets the server accept the link while its
        // handshake can't begin.
        auto [cec] = co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), serverPort},
                                                     asio::as_tuple(asio::use_awaitable));
        if (cec) co_return;
        gate = std::make_unique<asio::steady_timer>(client.get_executor(), 60s);
        // The result is not looked at: a cancel by a later connection and the 60 second expiry
        // both let the bytes through.
        co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
        bool back = false;
        asio::co_spawn(client.get_executor(), [&]() -> asio::awaitable<void> {
            co_await Pump(upstream, client);
            back = true;
        }, asio::detached);
        co_await Pump(client, upstream);
        // The other direction ends when the server closes; it uses this frame.
        asio::steady_timer wait(client.get_executor());
        // Waits up to 30 seconds (3000 times 10 ms). Returning earlier would destroy the sockets
        // and the flag that the spawned coroutine holds by reference. The flag needs no lock, as
        // one thread runs all of the relay.
        for (int i = 0; i < 3000 && !back; i++) {
            wait.expires_after(10ms);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    });

    TunnelProcess stuckClient("c", ClientJson(serverPort, {{stuckLocal, sink.Addr()}}, tls));
    ASSERT_TRUE(stuckClient.Started());
    TunnelProcess lateClient("c", ClientJson(relay.Port(), {{lateLocal, late.Addr()}}, tls));
    ASSERT_TRUE(lateClient.Started());

    vorl::test::Loop loop;
    tcp::socket stuck(loop.io);
    stuck.connect({asio::ip::make_address("127.0.0.1"), stuckLocal});
    asio::write(stuck, asio::buffer(std::string(1000, 'x')));
    ASSERT_TRUE(loop.RunUntil([&] { return sink.Accepted() > 0; }, 20s)) << "the stuck transfer did not start";

    // The late client's link is accepted by the server, its handshake held back.
    const int serverSockets = OpenSockets(serverPid);
    tcp::socket app(loop.io);
    app.connect({asio::ip::make_address("127.0.0.1"), lateLocal});
    ASSERT_TRUE(loop.RunUntil([&] { return OpenSockets(serverPid) == serverSockets + 1; }, 20s))
        << "the server did not accept the held-back link";

    ASSERT_TRUE(server.Proc().WaitCatching(SIGTERM, 10s));
    server.Proc().Signal(SIGTERM);
    // The gate must open after this point. Opened earlier, the handshake could finish before the
    // stop, and a stream would then be legitimate.
    ASSERT_TRUE(ListenerClosed(loop.io, serverPort));
    // This is the relay's second connection, whose only effect is to cancel the gate's timer.
    tcp::socket opener(loop.io);
    opener.connect({asio::ip::make_address("127.0.0.1"), relay.Port()});

    auto appEnd = loop.Run(ReadToEnd(app), 30s);
    // Checked after the application's connection has ended. The late target counts each connection
    // it accepts, even though it closes it at once.
    EXPECT_EQ(late.Accepted(), 0u) << "a stream of the session made after SIGTERM reached its target";
    EXPECT_EQ(appEnd.end, asio::error::connection_reset) << "the application read: " << appEnd.end.message();
    auto status = server.Proc().Wait(20s);
    ASSERT_TRUE(status) << "the server did not exit";
    EXPECT_TRUE(status->Exited(0)) << status->String();
}

}  // namespace
}  // namespace testsupport
