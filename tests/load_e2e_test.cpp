// Ten thousand tunnelled connections held open at once through the client and
// the server, then closed: every message comes back, both processes give back
// their descriptors and much of their memory, and a second burst leaves no
// more behind than the first.
#include <sys/resource.h>
#include <thread>

#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"

namespace vorl::test {
namespace {

using testsupport::FdCount;
using testsupport::RssKb;
using testsupport::TunnelProcess;
using tcp = asio::ip::tcp;

struct Usage {
    int fds;
    long rssKb;
};
Usage UsageOf(testsupport::Process& p) { return {FdCount(p.Pid()), RssKb(p.Pid())}; }

constexpr int wanted = 10000;
constexpr int opening = 200;  // connections being opened at one time, within the listen backlog

TEST(LoadE2E, TenThousandHeldConnectionsCarryEveryMessageAndReleaseTheirResources) {
    // Each connection costs the test two descriptors (its end and the echo
    // target's) and each tunnel process two; children inherit the limit.
    // The hard limit here may be below that (20000 on the test machine): then
    // as many connections as it allows are made, and the figure printed.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0) << strerror(errno);
    const int connections = int(std::min<rlim_t>(wanted, (lim.rlim_max - 200) / 2));
    std::cout << connections << " connections (descriptor limit " << lim.rlim_max << ")\n";

    Loop loop;
    // An echo target with a small buffer for each connection.
    testsupport::Target echo([](tcp::socket s, size_t) { return testsupport::ServeEcho(std::move(s), 256); });
    uint16_t serverPort = testsupport::FreePort(), local = testsupport::FreePort();
    TunnelProcess server("s", testsupport::ServerJson(serverPort));
    ASSERT_TRUE(server.Started());
    TunnelProcess client("c", testsupport::ClientJson(serverPort, {{local, echo.Addr()}}, R"(, "PoolSize": 8)"));
    ASSERT_TRUE(client.Started());

    // One connection per pool slot first, so that the starting figures
    // include the pool's sessions.
    std::vector<std::shared_ptr<tcp::socket>> socks;
    int sent = 0, opened = 0, echoed = 0, failed = 0;
    auto openOne = [&](std::shared_ptr<tcp::socket> sock, int i) -> asio::awaitable<void> {
        auto& s = *sock;
        std::string msg = fmt::format("message {:05}", i);
        std::string back(msg.size(), '\0');
        auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), local}, asio::as_tuple(asio::use_awaitable));
        opened++;
        if (!cec) {
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
            auto [rec, rn] = co_await asio::async_read(s, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
            if (!wec && !rec && back == msg) {
                echoed++;
                co_return;
            }
        }
        failed++;
    };
    auto start = [&](int i) {
        socks.push_back(std::make_shared<tcp::socket>(loop.io));
        sent++;
        asio::co_spawn(loop.io, openOne(socks.back(), i), asio::detached);
    };
    for (int i = 0; i < 8; i++) start(i);
    ASSERT_TRUE(loop.RunUntil([&] { return echoed + failed == 8; }, 20s));
    ASSERT_EQ(echoed, 8);
    for (auto& s : socks) s->close();
    socks.clear();
    sent = opened = echoed = failed = 0;
    loop.Settle(300ms);
    Usage c0 = UsageOf(client.Proc()), s0 = UsageOf(server.Proc());

    // Two rounds: the second shows whether the memory of the first is reused
    // and given back again, or whether each burst leaves more behind.
    struct Round {
        Usage clientHeld, serverHeld, clientAfter, serverAfter;
        long openMs;
    };
    std::vector<Round> rounds;
    for (int round = 0; round < 2; round++) {
        Round r{};
        sent = opened = echoed = failed = 0;
        auto t0 = std::chrono::steady_clock::now();
        auto allEchoed = [&] {
            while (sent < connections && sent - (echoed + failed) < opening) start(sent);
            return echoed + failed == connections;
        };
        EXPECT_TRUE(loop.RunUntil(allEchoed, 240s)) << echoed << " echoed, " << failed << " failed of " << sent;
        r.openMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(echoed, connections) << failed << " failed";
        EXPECT_EQ(echo.Accepted(), size_t(8 + (round + 1) * connections));
        r.clientHeld = UsageOf(client.Proc()), r.serverHeld = UsageOf(server.Proc());
        EXPECT_GE(r.clientHeld.fds, c0.fds + connections) << "every connection is held open in the client";
        EXPECT_GE(r.serverHeld.fds, s0.fds + connections) << "and its target connection in the server";

        for (auto& s : socks) s->close();
        socks.clear();
        // Descriptors return to the start: each process closes its side once it sees the end.
        auto fdsBack = [&] {
            return FdCount(client.Proc().Pid()) <= c0.fds + 10 && FdCount(server.Proc().Pid()) <= s0.fds + 10;
        };
        EXPECT_TRUE(loop.RunUntil(fdsBack, 60s)) << "client " << FdCount(client.Proc().Pid()) << " (start " << c0.fds
                                                 << "), server " << FdCount(server.Proc().Pid()) << " (start " << s0.fds << ")";
        // Memory: at least a quarter of what the connections took is given
        // back, beyond the 1 MiB of free memory that each thread's heap keeps
        // on purpose (a worker per hardware thread, the main thread and the
        // trimming thread); or, for connections that take little, no more
        // than 3 KiB each stays behind. The allocator gives back only whole
        // free pages, and asio keeps for reuse a record of every descriptor
        // it registered, one per connection, spread through the heap: the
        // less else a connection takes, the larger the share of pages they
        // keep (about 2 KiB per connection here, nearly all of what an idle
        // one holds).
        const long slackKb = 1024 * (long(std::max(1u, std::thread::hardware_concurrency())) + 2);
        auto leftBehind = [&](long startKb, long heldKb) {
            return std::max((heldKb - startKb) * 3 / 4, long(connections) * 3) + slackKb;
        };
        auto memoryBack = [&] {
            return RssKb(client.Proc().Pid()) <= c0.rssKb + leftBehind(c0.rssKb, r.clientHeld.rssKb) &&
                   RssKb(server.Proc().Pid()) <= s0.rssKb + leftBehind(s0.rssKb, r.serverHeld.rssKb);
        };
        EXPECT_TRUE(loop.RunUntil(memoryBack, 10s)) << "round " << round << ": client " << RssKb(client.Proc().Pid())
                                                    << " kB (start " << c0.rssKb << ", held " << r.clientHeld.rssKb
                                                    << "), server " << RssKb(server.Proc().Pid()) << " kB (start "
                                                    << s0.rssKb << ", held " << r.serverHeld.rssKb << ")";
        r.clientAfter = UsageOf(client.Proc()), r.serverAfter = UsageOf(server.Proc());
        rounds.push_back(r);
    }
    for (size_t i = 0; i < rounds.size(); i++) {
        const Round& r = rounds[i];
        std::cout << fmt::format("round {}: {} connections opened and echoed in {} ms\n", i + 1, connections, r.openMs)
                  << fmt::format("  client: start {} kB / {} fds, held {} kB / {} fds, after {} kB / {} fds\n", c0.rssKb,
                                 c0.fds, r.clientHeld.rssKb, r.clientHeld.fds, r.clientAfter.rssKb, r.clientAfter.fds)
                  << fmt::format("  server: start {} kB / {} fds, held {} kB / {} fds, after {} kB / {} fds\n", s0.rssKb,
                                 s0.fds, r.serverHeld.rssKb, r.serverHeld.fds, r.serverAfter.rssKb, r.serverAfter.fds);
    }
    // The second burst needs no more memory than the first and leaves no more
    // behind: nothing piles up.
    EXPECT_LT(rounds[1].clientHeld.rssKb, rounds[0].clientHeld.rssKb * 5 / 4);
    EXPECT_LT(rounds[1].serverHeld.rssKb, rounds[0].serverHeld.rssKb * 5 / 4);
    EXPECT_LT(rounds[1].clientAfter.rssKb, rounds[0].clientAfter.rssKb * 5 / 4);
    EXPECT_LT(rounds[1].serverAfter.rssKb, rounds[0].serverAfter.rssKb * 5 / 4);

    // Both serve on.
    sent = echoed = failed = 0;
    start(0);
    EXPECT_TRUE(loop.RunUntil([&] { return echoed + failed == 1; }, 20s));
    EXPECT_EQ(echoed, 1);
}

}  // namespace
}  // namespace vorl::test
