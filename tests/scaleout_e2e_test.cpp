// Three servers for one client, reached through one address in front of them
// (haproxy with the shipped configuration) or through the client's own list
// of servers. Transfers spread over all three; a server killed mid-transfer
// costs only the streams it carried, each of which fails visibly; the other
// two take every new transfer; once the server is back, sessions made after
// that reach it again.
#include <csignal>
#include <filesystem>
#include <fmt/ranges.h>
#include <iostream>
#include <numeric>
#include <thread>

#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"
#include "support/scrape.hpp"

namespace vorl::test {
namespace {

using testsupport::FreePort;
using testsupport::Process;
using testsupport::Scrape;
using testsupport::Target;
using testsupport::TunnelProcess;
using tcp = asio::ip::tcp;

constexpr const char* haproxyBin = "/usr/sbin/haproxy";
constexpr const char* haproxyConfig = VORL_SOURCE_DIR "/contrib/haproxy/haproxy.cfg";
constexpr int poolSize = 6;
constexpr const char* streamsOpened = "vorl_tunnel_streams_opened_total{}";
constexpr const char* streamsOpen = "vorl_tunnel_streams_open{}";
constexpr const char* sessionsOpen = "vorl_tunnel_sessions_open{}";

// Every link runs TLS with a key from the password: it passes haproxy untouched.
constexpr const char* link = R"("Transport": "tls", "Password": "scale out")";

// A tunnel server with its metrics endpoint; Start runs it (again) on the same ports.
struct ServerProc {
    uint16_t port = FreePort();
    uint16_t metrics = FreePort();
    std::unique_ptr<TunnelProcess> proc;

    std::string Addr() const { return fmt::format("127.0.0.1:{}", port); }
    bool Start() {
        proc = std::make_unique<TunnelProcess>(
            "s", fmt::format(R"({{"ServerAddr": "{}", "MetricsAddr": "127.0.0.1:{}", {}}})", Addr(), metrics, link));
        return proc->Started();
    }
    // Start on fresh ports, picked again when another process took one meanwhile.
    bool StartFresh() {
        for (int attempt = 0; attempt < 3; attempt++) {
            if (Start()) return true;
            port = FreePort();
            metrics = FreePort();
        }
        return false;
    }
    double Sample(const char* key) const { return Scrape(metrics, key); }
};

// A client with one service to target, on fresh ports.
struct ClientProc {
    uint16_t local = FreePort();
    uint16_t metrics = FreePort();
    std::unique_ptr<TunnelProcess> proc;

    // Started on ports picked again when another process took one meanwhile.
    ClientProc(const std::string& serverKeys, const std::string& target) {
        for (int attempt = 0; attempt < 3 && !(proc && proc->Started()); attempt++) {
            if (attempt > 0) {
                local = FreePort();
                metrics = FreePort();
            }
            proc = std::make_unique<TunnelProcess>(
                "c", fmt::format(R"({{{}, {}, "PoolSize": {}, "MetricsAddr": "127.0.0.1:{}", )"
                                 R"("Services": [{{"LocalAddr": "127.0.0.1:{}", "RemoteAddr": "{}"}}]}})",
                                 serverKeys, link, poolSize, metrics, local, target));
        }
    }
};

// haproxy in the foreground with the shipped configuration, its addresses
// given through the environment as the configuration describes.
class Haproxy {
public:
    Haproxy(uint16_t port, const std::vector<std::string>& servers) {
        std::vector<std::string> env = {fmt::format("VORL_FRONTEND=127.0.0.1:{}", port)};
        for (size_t i = 0; i < servers.size(); i++) env.push_back(fmt::format("VORL_SERVER{}={}", i + 1, servers[i]));
        proc_ = std::make_unique<Process>(haproxyBin, std::vector<std::string>{"-db", "-f", haproxyConfig},
                                          testsupport::SpawnOptions{dir_.Path().string(), env});
    }
    Process& Proc() { return *proc_; }

    // Waits for a line about server name (s1, s2, ...) going to state
    // ("DOWN", "UP") that comes after the output seen so far at mark.
    bool WaitState(const std::string& name, const std::string& state, size_t mark, std::chrono::milliseconds bound) {
        const std::string line = "vorl_servers/" + name + " is " + state;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const std::string out = proc_->Stdout();
            if (out.size() > mark && out.find(line, mark) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

private:
    testsupport::TempDir dir_;
    std::unique_ptr<Process> proc_;
};

// A transfer that stops halfway until go is cancelled: the first half comes
// back through the tunnel, then it waits, then sends and reads the second.
struct Parked {
    bool halfway = false;
    bool done = false;
    bool complete = false;    // every byte came back
    bool intact = true;       // what came back matches what was sent
    bool cleanShort = false;  // the answer ended cleanly before it was whole
    boost::system::error_code failure;
};

asio::awaitable<void> ParkedTransfer(uint16_t port, uint32_t seed, asio::steady_timer& go, Parked& p) {
    constexpr size_t half = 16 * 1024;
    const auto data = RandomBytes(2 * half, seed);
    std::vector<std::byte> back(half);
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asTuple);
    p.failure = cec;
    for (size_t part = 0; part < 2 && !p.failure; part++) {
        if (part == 1) {
            p.halfway = true;
            co_await go.async_wait(asTuple);
        }
        auto sent = asio::buffer(data.data() + part * half, half);
        auto [wec, wn] = co_await asio::async_write(s, sent, asTuple);
        p.failure = wec;
        if (wec) break;
        auto [rec, rn] = co_await asio::async_read(s, asio::buffer(back), asTuple);
        p.failure = rec;
        p.cleanShort = rec == asio::error::eof;
        p.intact = p.intact && std::equal(back.begin(), back.begin() + ptrdiff_t(rn), data.begin() + ptrdiff_t(part * half));
    }
    p.complete = !p.failure;
    p.done = true;
}

struct Route {
    const char* name;
    bool haproxy;  // otherwise the client's own list
};
void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

class ScaleOutE2E : public ::testing::TestWithParam<Route> {
protected:
    Loop loop;

    // Runs count echo transfers of size bytes through port, concurrent at a
    // time; the number that came back whole and intact.
    int Transfers(uint16_t port, int count, int concurrent, size_t size = 64 * 1024) {
        int ok = 0, done = 0;
        for (int w = 0; w < concurrent; w++) {
            asio::co_spawn(loop.io, [&, w]() -> asio::awaitable<void> {
                for (int i = w; i < count; i += concurrent) {
                    if (co_await testsupport::EchoThrough(port, RandomBytes(size, uint32_t(i)))) ok++;
                    done++;
                }
            }, asio::detached);
        }
        EXPECT_TRUE(loop.RunUntil([&] { return done == count; }, 120s)) << done << " of " << count << " ended";
        return ok;
    }

    // Polls pred about every 100 ms, at most bound; returns pred() at the end.
    template <typename Pred>
    bool Poll(Pred pred, std::chrono::milliseconds bound = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!pred() && std::chrono::steady_clock::now() < deadline) loop.Settle(100ms);
        return pred();
    }
};

TEST_P(ScaleOutE2E, SpreadsOverEveryServerAndADeadOneCostsOnlyItsOwnStreams) {
    const bool viaHaproxy = GetParam().haproxy;
    if (viaHaproxy) {
        ASSERT_TRUE(std::filesystem::exists(haproxyBin)) << "haproxy is missing: run scripts/setup.sh";
    }
    Target echo(Target::Kind::echo);
    std::array<ServerProc, 3> servers;
    std::vector<std::string> addrs;
    for (auto& s : servers) {
        ASSERT_TRUE(s.StartFresh()) << s.proc->Proc().Stdout();
        addrs.push_back(s.Addr());
    }
    auto& victim = servers[0];  // haproxy's s1; the list's first

    std::unique_ptr<Haproxy> haproxy;
    std::string serverKeys;
    if (viaHaproxy) {
        const uint16_t front = FreePort();
        haproxy = std::make_unique<Haproxy>(front, addrs);
        ASSERT_TRUE(Poll([&] { return testsupport::Listening(front); }, 10s))
            << haproxy->Proc().Stdout() << haproxy->Proc().Stderr();
        serverKeys = fmt::format(R"("ServerAddr": "127.0.0.1:{}")", front);
    } else {
        serverKeys = fmt::format(R"("ServerAddrs": ["{}"])", fmt::join(addrs, R"(", ")"));
    }
    auto client = std::make_unique<ClientProc>(serverKeys, echo.Addr());
    ASSERT_TRUE(client->proc->Started()) << client->proc->Proc().Stdout();

    // 200 transfers spread over the three servers.
    constexpr int spread = 200;
    EXPECT_EQ(Transfers(client->local, spread, 20), spread) << client->proc->Proc().Stdout();
    std::array<double, 3> carried{};
    for (size_t i = 0; i < servers.size(); i++) carried[i] = servers[i].Sample(streamsOpened);
    std::cout << fmt::format("{} transfers; streams per server: {}\n", spread, fmt::join(carried, ", "));
    for (size_t i = 0; i < servers.size(); i++) EXPECT_GT(carried[i], 0) << "server " << i << " carried no stream";
    EXPECT_EQ(std::accumulate(carried.begin(), carried.end(), 0.0), double(spread));

    // Transfers stopped halfway on every server, then the victim is killed.
    for (auto& s : servers) ASSERT_EQ(testsupport::ScrapeUntil(s.metrics, streamsOpen, 0), 0);
    constexpr int inFlight = 30;
    asio::steady_timer go(loop.io, asio::steady_timer::time_point::max());
    std::vector<Parked> parked(inFlight);
    for (int i = 0; i < inFlight; i++) {
        asio::co_spawn(loop.io, ParkedTransfer(client->local, uint32_t(1000 + i), go, parked[size_t(i)]), asio::detached);
    }
    ASSERT_TRUE(loop.RunUntil([&] { return std::all_of(parked.begin(), parked.end(), [](auto& p) { return p.halfway || p.done; }); }, 30s));
    for (auto& p : parked) ASSERT_FALSE(p.done) << "a transfer failed before the kill: " << p.failure.message();
    const double onVictim = victim.Sample(streamsOpen);
    const double victimSessions = victim.Sample(sessionsOpen);
    ASSERT_GE(onVictim, 1) << "no transfer in flight on the server to be killed";
    const size_t haproxyMark = viaHaproxy ? haproxy->Proc().Stdout().size() : 0;
    victim.proc->Proc().Signal(SIGKILL);
    ASSERT_TRUE(victim.proc->Proc().Wait(5000ms));
    go.cancel();
    ASSERT_TRUE(loop.RunUntil([&] { return std::all_of(parked.begin(), parked.end(), [](auto& p) { return p.done; }); }, 60s))
        << "a transfer hangs after the server died";
    int succeeded = 0, failed = 0, cleanShort = 0;
    for (auto& p : parked) {
        EXPECT_TRUE(p.intact) << "bytes delivered were damaged";
        if (p.complete) {
            succeeded++;
        } else {
            failed++;
        }
        if (p.cleanShort) cleanShort++;
    }
    std::cout << fmt::format("{} transfers in flight at the kill, {} on the killed server: {} failed, {} succeeded, "
                             "{} ended cleanly short\n",
                             inFlight, onVictim, failed, succeeded, cleanShort);
    EXPECT_EQ(failed, int(onVictim)) << "only the streams on the killed server fail";
    EXPECT_EQ(cleanShort, 0) << "a stream on the dead server ended as if its answer were whole";

    // Once the client has seen its sessions there end, every new transfer
    // goes to the other two.
    ASSERT_TRUE(Poll([&] { return Scrape(client->metrics, sessionsOpen) <= poolSize - victimSessions; }))
        << Scrape(client->metrics, sessionsOpen) << " sessions open; " << victimSessions << " were on the killed server";
    const double othersBefore = servers[1].Sample(streamsOpened) + servers[2].Sample(streamsOpened);
    constexpr int after = 60;
    const int okAfter = Transfers(client->local, after, 10);
    const double othersAfter = servers[1].Sample(streamsOpened) + servers[2].Sample(streamsOpened);
    std::cout << fmt::format("after the kill: {} of {} new transfers succeeded\n", okAfter, after);
    EXPECT_EQ(okAfter, after) << client->proc->Proc().Stdout();
    EXPECT_EQ(othersAfter - othersBefore, double(after));

    // The server back on its port; a restarted client's sessions reach it.
    if (viaHaproxy) {
        ASSERT_TRUE(haproxy->WaitState("s1", "DOWN", haproxyMark, 30s)) << haproxy->Proc().Stdout();
    }
    const size_t upMark = viaHaproxy ? haproxy->Proc().Stdout().size() : 0;
    ASSERT_TRUE(victim.Start()) << victim.proc->Proc().Stdout();
    if (viaHaproxy) {
        ASSERT_TRUE(haproxy->WaitState("s1", "UP", upMark, 30s)) << haproxy->Proc().Stdout();
    }
    client->proc->Proc().Signal(SIGTERM);
    auto stopped = client->proc->Proc().Wait(30000ms);
    ASSERT_TRUE(stopped && stopped->Exited(0)) << (stopped ? stopped->String() : "still running");
    client = std::make_unique<ClientProc>(serverKeys, echo.Addr());
    ASSERT_TRUE(client->proc->Started()) << client->proc->Proc().Stdout();
    constexpr int restarted = 30;
    const int okRestarted = Transfers(client->local, restarted, 10);
    const double onBack = victim.Sample(streamsOpened);
    std::cout << fmt::format("server back, client restarted: {} of {} transfers succeeded, {} on the server that came back\n",
                             okRestarted, restarted, onBack);
    EXPECT_EQ(okRestarted, restarted);
    EXPECT_GT(onBack, 0) << "no session reached the server that came back";
}

// A plain client whose list holds, beside a working server, one entry that
// cannot serve: a host that does not resolve (named in the log), or a server
// that accepts TCP and never speaks. Every connection is served, within a
// bound well below the 40 s after which the keepalive would give up on a
// session to the mute server.
TEST(ServerListE2E, AnUnusableEntryCostsOnlyItsOwnSlots) {
    struct Case {
        const char* name;
        bool mute;   // otherwise a host that does not resolve
        bool first;  // the unusable entry comes first in the list
    };
    const Case cases[] = {
        {"unresolvable, first", false, true},
        {"unresolvable, last", false, false},
        {"mute, first", true, true},
    };
    constexpr const char* unresolvable = "unresolvable..invalid";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        Target echo(Target::Kind::echo);
        const uint16_t serverPort = FreePort();
        TunnelProcess server("s", testsupport::ServerJson(serverPort));
        ASSERT_TRUE(server.Started()) << server.Proc().Stdout();
        // The kernel completes its handshakes; nothing ever accepts or answers.
        tcp::acceptor mute(loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const std::string bad =
            c.mute ? fmt::format("127.0.0.1:{}", mute.local_endpoint().port()) : fmt::format("{}:1", unresolvable);
        const std::string good = fmt::format("127.0.0.1:{}", serverPort);
        const uint16_t local = FreePort();
        TunnelProcess client("c", fmt::format(R"({{"ServerAddrs": ["{}", "{}"], "PoolSize": 4, )"
                                              R"("Services": [{{"LocalAddr": "127.0.0.1:{}", "RemoteAddr": "{}"}}]}})",
                                              c.first ? bad : good, c.first ? good : bad, local, echo.Addr()));
        ASSERT_TRUE(client.Started()) << client.Proc().Stdout();

        constexpr int connections = 6;
        int served = 0, done = 0;
        for (int i = 0; i < connections; i++) {
            asio::co_spawn(loop.io, [&, i]() -> asio::awaitable<void> {
                if (co_await testsupport::EchoThrough(local, RandomBytes(4096, uint32_t(i)))) served++;
                done++;
            }, asio::detached);
        }
        EXPECT_TRUE(loop.RunUntil([&] { return done == connections; }, 25s)) << done << " of " << connections << " ended";
        EXPECT_EQ(served, connections) << client.Proc().Stdout();
        if (!c.mute) {
            EXPECT_NE(client.Proc().Stdout().find(fmt::format("Connect to server fail: lookup {}: ", unresolvable)),
                      std::string::npos)
                << client.Proc().Stdout();
        }
        // Nothing may outlive the loop: the transfers still running end with their sockets.
        if (done < connections) {
            client.Proc().Signal(SIGKILL);
            loop.RunUntil([&] { return done == connections; }, 10s);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Via, ScaleOutE2E,
                         ::testing::Values(Route{"Haproxy", true}, Route{"ServerAddrs", false}),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorl::test
