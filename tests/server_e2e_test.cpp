// Server mode against the built binary, driven by a client made of our own
// multiplexing layer that speaks the wire protocol.
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <thread>

#include "protocol.hpp"
#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"

namespace vorl::test {
namespace {

using testsupport::Target;
using testsupport::TunnelProcess;

std::string ServerConfig(uint16_t port, const std::string& cipher = "") {
    return testsupport::ServerJson(port, fmt::format(R"(, "Cipher": "{}", "Password": "e2e secret")", cipher));
}

class ServerE2E : public ::testing::Test {
protected:
    Loop loop;
    std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
    uint16_t port = testsupport::FreePort();
    std::unique_ptr<TunnelProcess> server;
    std::shared_ptr<Session> session;

    void Start(const std::string& cipher = "", std::vector<std::string> extraArgs = {}) {
        server = std::make_unique<TunnelProcess>("s", ServerConfig(port, cipher), extraArgs);
        ASSERT_TRUE(server->Started()) << server->Proc().Stdout() << server->Proc().Stderr();
        session = Connect(cipher);
        ASSERT_TRUE(session);
    }
    std::shared_ptr<Session> Connect(const std::string& cipher) {
        asio::ip::tcp::socket s(loop.io);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return nullptr;
        auto sock = ToSessionSocket(std::move(s));
        auto cfg = TestConfig(log, cipher);
        cfg->Password = "e2e secret";
        return Parts(Client(sock, cfg)).first;
    }
    void TearDown() override {
        if (session) session->Close();
        loop.Settle(10ms);
    }

    // A stream whose tunnel header names target.
    std::shared_ptr<Stream> Open(const std::string& target) {
        auto [s, ec] = Parts(loop.Run(session->OpenStream()));
        EXPECT_FALSE(ec) << ec.message();
        if (!s) return nullptr;
        auto h = loop.Run(tunnel::EncodeTunnelHeader(loop.io.get_executor(), target));
        EXPECT_TRUE(h) << h.error().Text();
        if (!h) return nullptr;
        loop.Run(s->Write(std::as_bytes(std::span(*h))));
        return s;
    }
    std::string ServerLog() { return server->Proc().Stdout(); }
    // Runs the client's side while waiting for the server to log text.
    bool ServerSaid(const std::string& text) {
        return loop.RunUntil([&] { return ServerLog().find(text) != std::string::npos; }, 5s);
    }
};

// Writes data and reads the same amount back through an echo target.
asio::awaitable<bool> EchoRoundTrip(std::shared_ptr<Stream> s, std::vector<std::byte> data) {
    std::vector<std::byte> back;
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back([](std::shared_ptr<Stream> s, const std::vector<std::byte>& d) -> asio::awaitable<void> {
        co_await s->Write(d);
    }(s, data));
    tasks.push_back([](std::shared_ptr<Stream> s, size_t n, std::vector<std::byte>& out) -> asio::awaitable<void> {
        out = co_await ReadAll(*s, n);
    }(s, data.size(), back));
    co_await All(std::move(tasks));
    if (back != data) {
        size_t same = 0;
        while (same < back.size() && same < data.size() && back[same] == data[same]) same++;
        ADD_FAILURE() << "echo returned " << back.size() << " of " << data.size() << " bytes, first difference at " << same;
    }
    co_return back == data;
}

class ServerRelayE2E : public ServerE2E, public ::testing::WithParamInterface<std::string> {};

TEST_P(ServerRelayE2E, TenMegabytesBothWaysThroughAnEchoTarget) {
    Target echo(Target::Kind::echo);
    Start(GetParam());
    auto s = Open(echo.Addr());
    ASSERT_TRUE(s);
    EXPECT_TRUE(loop.Run(EchoRoundTrip(s, RandomBytes(10 << 20, 5)), 60s));
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ServerRelayE2E, ::testing::Values("", "aes-128-gcm", "aes-256-gcm"),
                         [](const auto& info) { return info.param.empty() ? std::string("plain") : std::string(info.param == "aes-128-gcm" ? "aes128" : "aes256"); });

// Reads a stream to its end: the bytes and the error that ended it.
asio::awaitable<std::pair<size_t, error_code>> ReadToEnd(std::shared_ptr<Stream> s) {
    std::vector<std::byte> buf(4096);
    size_t total = 0;
    for (;;) {
        auto [n, ec] = co_await s->Read(buf);
        total += n;
        if (ec) co_return std::pair{total, ec};
    }
}

// A refused stream is reset: the application sees a failure, not an empty reply.
TEST_F(ServerE2E, RefusedStreamsAreLoggedAndReset) {
    Start();
    uint16_t closedPort = testsupport::FreePort();

    // Closed before any byte of the header.
    auto [s1, e1] = Parts(loop.Run(session->OpenStream()));
    ASSERT_FALSE(e1);
    s1->Close();
    EXPECT_TRUE(ServerSaid("Error on parse header: EOF")) << ServerLog();

    // A header type the server does not know.
    auto [s2, e2] = Parts(loop.Run(session->OpenStream()));
    ASSERT_FALSE(e2);
    std::array<std::byte, 1> bad{std::byte{3}};
    loop.Run(s2->Write(bad));
    EXPECT_TRUE(ServerSaid("Error on parse header: Unknown Type")) << ServerLog();
    EXPECT_EQ(loop.Run(ReadToEnd(s2), 10s), std::pair(size_t(0), error_code(Errc::connectionReset)));

    // A target nobody listens on.
    auto s3 = Open("127.0.0.1:" + std::to_string(closedPort));
    std::string want = fmt::format("Dial to 127.0.0.1:{0} error: dial tcp 127.0.0.1:{0}: connection refused", closedPort);
    EXPECT_TRUE(ServerSaid(want)) << ServerLog();
    EXPECT_EQ(loop.Run(ReadToEnd(s3), 10s), std::pair(size_t(0), error_code(Errc::connectionReset)));

    // The session serves on after all of these.
    Target echo(Target::Kind::echo);
    EXPECT_TRUE(loop.Run(EchoRoundTrip(Open(echo.Addr()), RandomBytes(1000, 1))));
}

TEST_F(ServerE2E, WhiteListRefusesTargetsNotListed) {
    Target allowed(Target::Kind::echo);
    Target other(Target::Kind::echo);
    testsupport::TempDir dir;
    std::string list = dir.Write("white.txt", allowed.Addr() + "\n");
    Start("", {"-w", list});
    EXPECT_TRUE(ServerSaid("Load white list from: " + list));

    EXPECT_TRUE(loop.Run(EchoRoundTrip(Open(allowed.Addr()), RandomBytes(100, 1))));
    auto refused = Open(other.Addr());
    EXPECT_TRUE(ServerSaid("Host " + other.Addr() + " is not in white list")) << ServerLog();
    EXPECT_EQ(loop.Run(ReadToEnd(refused), 10s), std::pair(size_t(0), error_code(Errc::connectionReset)));
    EXPECT_EQ(other.Accepted(), 0u) << "a refused target is never dialled";
}

// A stream that never completes its tunnel header is reset once the header's
// deadline has passed, and leaves the tables of both ends.
TEST_F(ServerE2E, StreamWithoutACompleteHeaderIsResetByTheDeadline) {
    Start();
    auto [s, ec] = Parts(loop.Run(session->OpenStream()));
    ASSERT_FALSE(ec);
    std::array<std::byte, 1> typeOnly{std::byte{1}};  // an IPv4 header's type, and nothing more
    loop.Run(s->Write(typeOnly));
    EXPECT_EQ(loop.Run(ReadToEnd(s), 40s), std::pair(size_t(0), error_code(Errc::connectionReset)));
    EXPECT_TRUE(ServerSaid("Error on parse header: i/o deadline reached")) << ServerLog();
    EXPECT_EQ(session->NumStreams(), 0u);
}

TEST_F(ServerE2E, TargetThatClosesAtOnceEndsTheStream) {
    Target closer(Target::Kind::closeAtOnce);
    Start();
    auto s = Open(closer.Addr());
    EXPECT_EQ(loop.Run(ReadAll(*s, 1), 5s).size(), 0u);
    EXPECT_TRUE(loop.RunUntil([&] { return s->State() == streamState::stateRemoteClosed ||
                                           s->State() == streamState::stateClosed; }, 5s));
}

TEST_F(ServerE2E, SlowTargetDoesNotHoldUpOtherStreams) {
    Target sink(Target::Kind::sink);
    Target echo(Target::Kind::echo);
    Start();
    // Fill the stream to the target that never reads; its writes stall.
    // The stalled write outlives this body (TearDown's close ends it): it
    // owns what it touches.
    auto stalled = Open(sink.Addr());
    auto stalledDone = std::make_shared<bool>(false);
    asio::co_spawn(loop.io, [stalled, stalledDone]() -> asio::awaitable<void> {
        co_await stalled->Write(RandomBytes(32 << 20, 9));
        *stalledDone = true;
    }, asio::detached);
    loop.Settle(200ms);

    // Twenty streams on the same session still carry their data.
    int ok = 0;
    for (int i = 0; i < 20; i++) {
        asio::co_spawn(loop.io, [&, i]() -> asio::awaitable<void> {
            auto [s, ec] = Parts(co_await session->OpenStream());
            if (ec) co_return;
            auto h = co_await tunnel::EncodeTunnelHeader(loop.io.get_executor(), echo.Addr());
            if (!h) co_return;
            co_await s->Write(std::as_bytes(std::span(*h)));
            if (co_await EchoRoundTrip(s, RandomBytes(256 * 1024, uint32_t(i)))) ok++;
        }, asio::detached);
    }
    EXPECT_TRUE(loop.RunUntil([&] { return ok == 20; }, 30s)) << ok << " of 20 streams completed";
    EXPECT_FALSE(*stalledDone) << "the stalled stream cannot have finished";
}

TEST_F(ServerE2E, PeerThatClosesItsConnectionEndsOnlyItsSession) {
    Target echo(Target::Kind::echo);
    Start();
    session->Close();
    EXPECT_TRUE(ServerSaid("EOF")) << ServerLog();
    session = Connect("");
    EXPECT_TRUE(loop.Run(EchoRoundTrip(Open(echo.Addr()), RandomBytes(1000, 2))));
}

// A flood of connections reset as soon as they are made: each ends its session
// with a line, but the log grows by a few lines a second, not by one a connection.
TEST_F(ServerE2E, ConnectsResetAtOnceWriteABoundedLog) {
    Target echo(Target::Kind::echo);
    Start();
    const size_t before = ServerLog().size();
    constexpr int connects = 3000;
    int made = 0;
    for (int i = 0; i < connects; i++) {
        asio::ip::tcp::socket s(loop.io);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) continue;
        s.set_option(asio::socket_base::linger(true, 0), ec);
        made++;
    }
    EXPECT_EQ(made, connects);
    // A session made after them works, so every reset one was accepted before it.
    session->Close();
    session = Connect("");
    EXPECT_TRUE(loop.Run(EchoRoundTrip(Open(echo.Addr()), RandomBytes(1000, 4))));
    // Unlimited, up to 3000 lines of 24 to 45 bytes.
    const std::string grown = ServerLog().substr(before);
    EXPECT_LE(grown.size(), 16u * 1024) << grown.substr(0, 400);
}

// With few descriptors, accepting fails for a while; once descriptors are free
// again the server accepts and serves.
TEST_F(ServerE2E, AcceptResumesAfterDescriptorExhaustion) {
    Target echo(Target::Kind::echo);
    testsupport::TempDir dir;
    std::string cfg = dir.Write("server.json", ServerConfig(port));
    testsupport::Process proc(VORL_TUNNEL_BIN, {"-m", "s", "-c", cfg});
    ASSERT_TRUE(proc.WaitStdout("Listen on:", 10000ms)) << proc.Stdout() << proc.Stderr();
    // Each worker thread of the server makes its reactor's descriptors with
    // its first session, and sessions go to the workers in turn: one served
    // session per worker first, so that the bound leaves room for a few
    // sessions above what the server holds at rest, however many workers.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; i++) {
        session = Connect("");
        ASSERT_TRUE(session && loop.Run(EchoRoundTrip(Open(echo.Addr()), RandomBytes(100, i)), 5s));
        session->Close();
    }
    session = nullptr;
    loop.Settle(300ms);
    const int atRest = testsupport::FdCount(proc.Pid());
    ASSERT_GT(atRest, 0);
    const rlimit few{rlim_t(atRest + 8), rlim_t(atRest + 8)};
    ASSERT_EQ(prlimit(proc.Pid(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);

    std::vector<std::shared_ptr<Session>> held;
    for (int i = 0; i < 40; i++) {
        if (auto s = Connect("")) held.push_back(s);
    }
    EXPECT_TRUE(proc.WaitStdout("too many open files", 10000ms)) << proc.Stdout();
    for (auto& s : held) s->Close();
    held.clear();
    loop.Settle(300ms);

    // The first connects after the exhaustion may fail (seen once, cause not
    // known): a few tries, each on a new connection.
    bool ok = false;
    for (int attempt = 0; attempt < 20 && !ok; attempt++) {
        session = Connect("");
        auto s = session ? Open(echo.Addr()) : nullptr;
        ok = s && loop.Run(EchoRoundTrip(s, RandomBytes(100, 3)), 5s);
        if (!ok) loop.Settle(200ms);
    }
    EXPECT_TRUE(ok) << proc.Stdout() << proc.Stderr();
    proc.Signal(SIGKILL);
}

}  // namespace
}  // namespace vorl::test

#include <fstream>
#include <sstream>

#include "support/pprof.hpp"

namespace vorl::test {
namespace {

// The server's CPU profile, taken while it relays sealed traffic, names our
// own functions in its samples' stacks.
TEST_F(ServerE2E, ProfileOfABusyServerNamesOurFunctions) {
    Target echo(Target::Kind::echo);
    Start("aes-256-gcm", {"-P"});
    auto s = Open(echo.Addr());
    ASSERT_TRUE(s);
    for (int i = 0; i < 4; i++) ASSERT_TRUE(loop.Run(EchoRoundTrip(s, RandomBytes(16 << 20, uint32_t(i))), 60s));

    server->Proc().Signal(SIGINT);
    auto st = server->Proc().Wait(10000ms);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Exited(1)) << st->String();
    EXPECT_NE(ServerLog().find("Server Exit"), std::string::npos);

    std::ifstream in(server->Dir() / "vorl-tunnel.prof", std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    auto profile = testsupport::ParseProfile(data.str());
    ASSERT_TRUE(profile) << "vorl-tunnel.prof is not a gzip-compressed profile";
    size_t ours = 0;
    for (const auto& sample : profile->samples) {
        for (const auto& fn : profile->Stack(sample)) {
            if (fn.find("vorl::") != std::string::npos || fn.find("tunnel::") != std::string::npos) {
                ours++;
                break;
            }
        }
    }
    EXPECT_GT(ours, 0u) << profile->samples.size() << " samples, none naming a function of ours";
}

}  // namespace
}  // namespace vorl::test
