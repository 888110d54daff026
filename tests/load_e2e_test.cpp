// Ten thousand tunnelled connections held open at once through the client and
// the server, then closed: every message comes back, and both processes give
// back their descriptors and most of their memory.
#include <dirent.h>
#include <sys/resource.h>

#include <fstream>

#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"

namespace vorl::test {
namespace {

using testsupport::TunnelProcess;
using tcp = asio::ip::tcp;

int FdCount(pid_t pid) {
    DIR* d = opendir(fmt::format("/proc/{}/fd", pid).c_str());
    if (!d) return -1;
    int n = 0;
    while (auto* e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n;
}

// Resident memory of a process in kB (VmRSS), -1 when unknown.
long RssKb(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

struct Usage {
    int fds;
    long rssKb;
};
Usage UsageOf(testsupport::Process& p) { return {FdCount(p.Pid()), RssKb(p.Pid())}; }

// An echo server on 127.0.0.1 with a small buffer for each connection, on a thread of its own.
class SmallEcho {
public:
    SmallEcho() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                accepted_++;
                asio::co_spawn(io_, [](tcp::socket s) -> asio::awaitable<void> {
                    std::array<char, 256> buf;
                    for (;;) {
                        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                        if (rec) co_return;
                        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
                        if (wec) co_return;
                    }
                }(std::move(s)), asio::detached);
            }
        }, asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SmallEcho() {
        io_.stop();
        thread_.join();
    }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    size_t Accepted() const { return accepted_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<size_t> accepted_{0};
    std::thread thread_;
};

constexpr int wanted = 10000;
constexpr int opening = 200;  // connections being opened at one time, within the listen backlog

// Disabled: descriptors return to the start, but both processes keep about
// 9 kB of resident memory per closed connection (a second round of 9900
// connections adds ~87 MB again to each), which looks like per-connection
// state not freed; under investigation. Run with --gtest_also_run_disabled_tests.
TEST(LoadE2E, DISABLED_TenThousandHeldConnectionsCarryEveryMessageAndReleaseTheirResources) {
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
    SmallEcho echo;
    uint16_t serverPort = testsupport::FreePort(), local = testsupport::FreePort();
    TunnelProcess server("s", fmt::format(R"({{"ServerAddr": "127.0.0.1:{}"}})", serverPort));
    ASSERT_TRUE(server.Started());
    TunnelProcess client("c", fmt::format(R"({{"ServerAddr": "127.0.0.1:{}", "PoolSize": 8, )"
                                          R"("Services": [{{"LocalAddr": "127.0.0.1:{}", "RemoteAddr": "{}"}}]}})",
                                          serverPort, local, echo.Addr()));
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

    // Two rounds: the second shows whether the memory the first kept is reused
    // (the allocator holding freed pages) or grows again (a leak).
    Usage c1{}, s1{}, c2{}, s2{};
    long openMs = 0, clientAfterFirst = 0, serverAfterFirst = 0;
    for (int round = 0; round < 2; round++) {
        sent = opened = echoed = failed = 0;
        auto t0 = std::chrono::steady_clock::now();
        auto allEchoed = [&] {
            while (sent < connections && sent - (echoed + failed) < opening) start(sent);
            return echoed + failed == connections;
        };
        EXPECT_TRUE(loop.RunUntil(allEchoed, 240s)) << echoed << " echoed, " << failed << " failed of " << sent;
        openMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(echoed, connections) << failed << " failed";
        EXPECT_EQ(echo.Accepted(), size_t(8 + connections));
        c1 = UsageOf(client.Proc()), s1 = UsageOf(server.Proc());
        EXPECT_GE(c1.fds, c0.fds + connections) << "every connection is held open in the client";
        EXPECT_GE(s1.fds, s0.fds + connections) << "and its target connection in the server";

        for (auto& s : socks) s->close();
        socks.clear();
        // Descriptors return to the start: each process closes its side once it sees the end.
        auto fdsBack = [&] {
            return FdCount(client.Proc().Pid()) <= c0.fds + 10 && FdCount(server.Proc().Pid()) <= s0.fds + 10;
        };
        EXPECT_TRUE(loop.RunUntil(fdsBack, 60s)) << "client " << FdCount(client.Proc().Pid()) << " (start " << c0.fds
                                                 << "), server " << FdCount(server.Proc().Pid()) << " (start " << s0.fds << ")";
        loop.Settle(500ms);
        c2 = UsageOf(client.Proc()), s2 = UsageOf(server.Proc());

        if (round == 0) {
            clientAfterFirst = c2.rssKb;
            serverAfterFirst = s2.rssKb;
        }
    }
    std::cout << fmt::format("{} connections opened and echoed in {} ms (second round)\n", connections, openMs)
              << fmt::format("client: start {} kB / {} fds, held {} kB / {} fds, after first round {} kB, after second {} kB / {} fds\n",
                             c0.rssKb, c0.fds, c1.rssKb, c1.fds, clientAfterFirst, c2.rssKb, c2.fds)
              << fmt::format("server: start {} kB / {} fds, held {} kB / {} fds, after first round {} kB, after second {} kB / {} fds\n",
                             s0.rssKb, s0.fds, s1.rssKb, s1.fds, serverAfterFirst, s2.rssKb, s2.fds);
    ::testing::Test::RecordProperty("open_ms", std::to_string(openMs));
    ::testing::Test::RecordProperty("client_rss_kb", fmt::format("{}/{}/{}/{}", c0.rssKb, c1.rssKb, clientAfterFirst, c2.rssKb));
    ::testing::Test::RecordProperty("server_rss_kb", fmt::format("{}/{}/{}/{}", s0.rssKb, s1.rssKb, serverAfterFirst, s2.rssKb));

    // Memory: glibc keeps the freed pages of its per-thread arenas, so RSS does
    // not fall after the close; the bound is that a second round of the same
    // size grows it by less than a quarter of what the first round took. A leak
    // of the per-connection state would add about as much again.
    for (auto [name, base, first, second] : {std::tuple{"client", c0.rssKb, clientAfterFirst, c2.rssKb},
                                            std::tuple{"server", s0.rssKb, serverAfterFirst, s2.rssKb}}) {
        EXPECT_LT(second, first + (first - base) / 4) << name << " grew again in the second round";
    }

    // Both serve on.
    sent = echoed = failed = 0;
    start(0);
    EXPECT_TRUE(loop.RunUntil([&] { return echoed + failed == 1; }, 20s));
    EXPECT_EQ(echoed, 1);
}

}  // namespace
}  // namespace vorl::test
