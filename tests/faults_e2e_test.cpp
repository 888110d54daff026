// Faults against the built client and server: a server killed mid-transfer,
// targets and local applications that stop reading, peers that send garbage,
// connections reset abruptly. Every test checks that what completed arrived
// intact and that the processes live on and keep serving.
#include <sys/socket.h>

#include <functional>
#include <sstream>

#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"

namespace vorl::test {
namespace {

using testsupport::EchoTransfer;
using testsupport::FdCount;
using testsupport::ServeEcho;
using testsupport::Target;
using testsupport::Transfer;
using testsupport::TunnelProcess;
using tcp = asio::ip::tcp;

// Uses the same password as ClientConfig below; change the two together.
std::string ServerConfig(uint16_t port) { return testsupport::ServerJson(port, R"(, "Password": "pw")"); }

// Describes one service, from the local port to the remote address. The pool size is left to each
// test because it decides how many sessions the streams are spread over.
std::string ClientConfig(uint16_t serverPort, uint16_t local, const std::string& remote, int64_t poolSize) {
    return testsupport::ClientJson(serverPort, {{local, remote}},
                                   fmt::format(R"(, "Password": "pw", "PoolSize": {})", poolSize));
}

// Waiting for zero milliseconds only polls: no exit status yet means that the process is still
// alive.
bool Running(testsupport::Process& p) { return !p.Wait(std::chrono::milliseconds(0)).has_value(); }

// The payload is fixed by size and seed, so giving each connection its own seed makes bytes
// delivered to the wrong one show up as a mismatch.
asio::awaitable<bool> EchoThrough(uint16_t port, size_t size, uint32_t seed) {
    return testsupport::EchoThrough(port, RandomBytes(size, seed));
}


// The bulk a blasting target sends: blocks of 1 MB, each seeded by its index.
constexpr size_t blastBlocks = 128;
// A block can be made again from its index, so the reader compares against a fresh copy and the
// test need not keep all 128 MB.
std::vector<std::byte> BlastBlock(size_t i) { return RandomBytes(1 << 20, uint32_t(1000 + i)); }

class FaultsE2E : public ::testing::Test {
protected:
    // The ports are picked when the fixture is built, so a test can start a second server on the
    // port the client already knows.
    Loop loop;
    uint16_t serverPort = testsupport::FreePort();
    uint16_t local = testsupport::FreePort();

    bool Echo(size_t size = 1000, uint32_t seed = 1) { return loop.Run(EchoThrough(local, size, seed), 30s); }

    // Runs EchoThrough on count connections at once; the number that came back intact.
    int EchoMany(int count, size_t size) {
        int ok = 0, done = 0;
        for (int i = 0; i < count; i++) {
            // The index is captured by value because the coroutine goes on after its loop
            // iteration has ended. done counts failed connections as well, so the wait below ends
            // even when some come back damaged, and ok alone tells how many were good.
            asio::co_spawn(loop.io, [&, i]() -> asio::awaitable<void> {
                bool good = co_await EchoThrough(local, size, uint32_t(i));
                if (good) ok++;
                done++;
            }, asio::detached);
        }
        EXPECT_TRUE(loop.RunUntil([&] { return done == count; }, 60s)) << done << " of " << count << " ended";
        return ok;
    }
};

TEST_F(FaultsE2E, ServerKilledMidTransferEndsEveryLocalConnectionLeaksNoDescriptorAndANewServerServesAgain) {
    Target echo(Target::Kind::echo);
    // Held by pointer so that the killed server can later be replaced by a new one on the same
    // port while the client keeps running.
    auto server = std::make_unique<TunnelProcess>("s", ServerConfig(serverPort));
    ASSERT_TRUE(server->Started());
    TunnelProcess client("c", ClientConfig(serverPort, local, echo.Addr(), 2));
    ASSERT_TRUE(client.Started());
    ASSERT_TRUE(Echo(1000, 1));
    // The descriptor count is taken only after both of the pool's sessions exist. Otherwise a
    // session dialled later would raise the count and look like a leak.
    ASSERT_TRUE(Echo(1000, 2)) << "both pool slots are dialled";
    int fdsBefore = FdCount(client.Proc().Pid());

    constexpr int count = 50;
    constexpr size_t size = 8 << 20;
    std::vector<Transfer> transfers(count);
    for (int i = 0; i < count; i++) {
        asio::co_spawn(loop.io, EchoTransfer(local, RandomBytes(size, uint32_t(i)), transfers[size_t(i)]), asio::detached);
    }
    // Kill the server once data flows on every connection.
    auto flowing = [&] { return echo.Accepted() >= 2 + count; };
    ASSERT_TRUE(loop.RunUntil(flowing, 30s)) << echo.Accepted();
    loop.Settle(100ms);
    server->Proc().Signal(SIGKILL);
    ASSERT_TRUE(server->Proc().Wait(5000ms));

    auto allDone = [&] { return std::all_of(transfers.begin(), transfers.end(), [](auto& t) { return t.done; }); };
    EXPECT_TRUE(loop.RunUntil(allDone, 30s)) << "a local connection hangs after the server died";
    int incomplete = 0;
    for (auto& t : transfers) {
        // intact and complete are separate questions: a transfer cut off by the kill may be short,
        // but what did arrive must match what was sent.
        EXPECT_TRUE(t.intact) << "bytes delivered before the kill were damaged";
        if (!t.complete) incomplete++;
    }
    // Guards the test itself: if all 50 transfers of 8 MB had finished before the kill, the checks
    // above would pass without having met the fault.
    EXPECT_GT(incomplete, 0) << "the kill came after every transfer finished; nothing was tested";
    EXPECT_TRUE(Running(client.Proc()));

    // The dead sessions' sockets and the local connections are all released.
    EXPECT_TRUE(loop.RunUntil([&] { return FdCount(client.Proc().Pid()) <= fdsBefore; }, 10s))
        << FdCount(client.Proc().Pid()) << " descriptors open, " << fdsBefore << " before";

    // The client is not restarted or told anything, so the echoes that follow succeed only if it
    // dials the new server by itself.
    server = std::make_unique<TunnelProcess>("s", ServerConfig(serverPort));
    ASSERT_TRUE(server->Started()) << server->Proc().Stdout() << server->Proc().Stderr();
    EXPECT_TRUE(Echo(100000, 7)) << client.Proc().Stdout() << client.Proc().Stderr();
    EXPECT_TRUE(Echo(100000, 8));
}

TEST_F(FaultsE2E, TargetThatNeverReadsStallsOnlyItsOwnStream) {
    // The first connection is never read; the rest echo.
    Target target([](tcp::socket s, size_t n) -> asio::awaitable<void> {
        if (n > 0) co_return co_await ServeEcho(std::move(s));
        // Keeps the socket open without reading from it until the connection fails. Returning
        // instead would destroy the socket and end the connection, which is a different fault.
        co_await s.async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable));
    });
    TunnelProcess server("s", ServerConfig(serverPort));
    ASSERT_TRUE(server.Started());
    // With a pool of one, the stalled stream and the twenty echoes share a single session, so a
    // stall that spread beyond its own stream would show.
    TunnelProcess client("c", ClientConfig(serverPort, local, target.Addr(), 1));
    ASSERT_TRUE(client.Started());

    tcp::socket stalled(loop.io);
    stalled.connect({asio::ip::make_address("127.0.0.1"), local});
    bool stalledDone = false;
    // 128 MB is meant to be far more than the buffers and windows on the way can hold, so the
    // write stays pending for as long as the target reads nothing.
    auto bulk = RandomBytes(128 << 20, 9);
    asio::async_write(stalled, asio::buffer(bulk), [&](auto, size_t) { stalledDone = true; });
    // The target treats its first connection differently, so the stalled one must have been
    // accepted before any echo starts. The short settling time then lets its data fill up the
    // path.
    ASSERT_TRUE(loop.RunUntil([&] { return target.Accepted() == 1; }, 10s));
    loop.Settle(300ms);

    EXPECT_EQ(EchoMany(20, 256 * 1024), 20) << client.Proc().Stdout() << server.Proc().Stdout();
    EXPECT_FALSE(stalledDone) << "the stream to the target that never reads cannot have finished";
    EXPECT_TRUE(Running(client.Proc()));
    EXPECT_TRUE(Running(server.Proc()));
}

TEST_F(FaultsE2E, LocalApplicationThatNeverReadsStallsOnlyItsOwnStreamAndLaterGetsEveryByte) {
    // The first connection sends blastBlocks MB at once; the rest echo.
    std::atomic<bool> blastDone = false;
    // The index n counts connections from zero, so only the first one gets the bulk.
    Target target([&](tcp::socket s, size_t n) -> asio::awaitable<void> {
        if (n > 0) co_return co_await ServeEcho(std::move(s));
        for (size_t i = 0; i < blastBlocks; i++) {
            auto block = BlastBlock(i);
            auto [ec, wn] = co_await asio::async_write(s, asio::buffer(block), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        blastDone = true;
        // Once everything is written the socket is held open until an error, so the connection
        // does not end while the application still has data to read.
        co_await s.async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable));
    });
    TunnelProcess server("s", ServerConfig(serverPort));
    ASSERT_TRUE(server.Started());
    TunnelProcess client("c", ClientConfig(serverPort, local, target.Addr(), 1));
    ASSERT_TRUE(client.Started());

    tcp::socket idle(loop.io);
    idle.connect({asio::ip::make_address("127.0.0.1"), local});
    ASSERT_TRUE(loop.RunUntil([&] { return target.Accepted() == 1; }, 10s));
    loop.Settle(300ms);

    EXPECT_EQ(EchoMany(20, 256 * 1024), 20) << client.Proc().Stdout() << server.Proc().Stdout();
    // The application has read nothing so far, so a finished blast would mean that 128 MB had
    // piled up along the way instead of the sender being held back.
    EXPECT_FALSE(blastDone) << "the stream to the application that never reads cannot have finished";

    // Reading at last, the application gets every byte in order.
    size_t block = 0;
    bool same = true;
    std::vector<std::byte> got(1 << 20);
    // Reads exactly one block at a time and compares it with the block made again from the same
    // index, so a lost, repeated or reordered piece shows at the first block it touches. On
    // failure block keeps that index for the message.
    asio::co_spawn(loop.io, [&]() -> asio::awaitable<void> {
        for (; block < blastBlocks; block++) {
            auto [ec, n] = co_await asio::async_read(idle, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
            if (ec || got != BlastBlock(block)) {
                same = false;
                co_return;
            }
        }
    }, asio::detached);
    EXPECT_TRUE(loop.RunUntil([&] { return block == blastBlocks || !same; }, 60s)) << block;
    EXPECT_TRUE(same) << "block " << block << " differs or the stream ended";
    EXPECT_TRUE(Running(client.Proc()));
    EXPECT_TRUE(Running(server.Proc()));
}

TEST_F(FaultsE2E, HalfOfTwoHundredConnectionsResetMidTransferTheOtherHalfCompleteIntact) {
    Target echo(Target::Kind::echo);
    TunnelProcess server("s", ServerConfig(serverPort));
    ASSERT_TRUE(server.Started());
    TunnelProcess client("c", ClientConfig(serverPort, local, echo.Addr(), 4));
    ASSERT_TRUE(client.Started());

    constexpr int count = 200;
    constexpr size_t size = 1 << 20;
    int ok = 0, reset = 0, done = 0;
    for (int i = 0; i < count; i++) {
        asio::co_spawn(loop.io, [&, i]() -> asio::awaitable<void> {
            // Even connections echo in full and odd ones are reset, so 100 of each kind run side
            // by side over the four sessions of the pool.
            if (i % 2 == 0) {
                bool good = co_await EchoThrough(local, size, uint32_t(i));
                if (good) ok++;
                done++;
                co_return;
            }
            // Reads half the echo, then resets the connection.
            tcp::socket s(co_await asio::this_coro::executor);
            auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), local}, asio::as_tuple(asio::use_awaitable));
            if (!cec) {
                auto data = RandomBytes(size, uint32_t(i));
                // The write is not awaited, because the echo has to be read while it is still
                // going on. Waiting for all of it first could block both directions once the
                // buffers are full.
                asio::async_write(s, asio::buffer(data), [](auto, size_t) {});
                std::vector<std::byte> back(size / 2);
                auto [rec, n] = co_await asio::async_read(s, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
                if (!rec && std::equal(back.begin(), back.end(), data.begin())) reset++;
                boost::system::error_code ignored;
                // With linger on and a time of zero, close sends a reset and drops unsent data,
                // where a plain close would end the connection in an orderly way.
                s.set_option(asio::socket_base::linger(true, 0), ignored);
                s.close(ignored);
                // Closing the socket cancels a write that is still pending, but its handler runs
                // only later from the loop. This step yields to it while data, which the write
                // refers to, is still in scope.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // the write handler runs
            }
            done++;
        }, asio::detached);
    }
    EXPECT_TRUE(loop.RunUntil([&] { return done == count; }, 120s)) << done << " of " << count << " ended";
    EXPECT_EQ(ok, count / 2) << client.Proc().Stdout() << server.Proc().Stdout();
    EXPECT_EQ(reset, count / 2) << "the reset connections read their first half intact";

    EXPECT_TRUE(Running(client.Proc()));
    EXPECT_TRUE(Running(server.Proc()));
    EXPECT_EQ(EchoMany(20, 100000), 20) << "the processes serve on";
}

// A peer on the server port that is not a proper client ends only its own
// session: the server logs why and serves a proper client all the while.
struct BadPeer {
    // More than a label: the test compares it with "garbage" to decide whether to close the
    // sending side.
    const char* name;
    std::vector<uint8_t> bytes;
    const char* logged;  // the reason the server logs
};

TEST_F(FaultsE2E, GarbageTruncatedFramesOrAFrameThenCloseEndOnlyThatSession) {
    Target echo(Target::Kind::echo);
    TunnelProcess server("s", ServerConfig(serverPort));
    ASSERT_TRUE(server.Started());
    TunnelProcess client("c", ClientConfig(serverPort, local, echo.Addr(), 1));
    ASSERT_TRUE(client.Started());
    ASSERT_TRUE(Echo());

    std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // The request's first byte, "G", is read as the protocol version and refused. The others are
    // cut short on purpose: 3 bytes of a 12-byte header, 10 bytes of a 100-byte payload, and one
    // whole frame with nothing after it.
    std::vector<BadPeer> peers = {
        {"garbage", {http.begin(), http.end()}, "invalid protocol version"},
        {"truncated header", {0, 0, 0}, "unexpected EOF"},
        {"truncated body", Frame(typeData, flagSYN, 1, 100, std::vector<uint8_t>(10, 'x')), "EOF"},
        {"valid frame then close", Frame(typeWindowUpdate, flagSYN, 1, 0), "EOF"},
    };
    for (const auto& p : peers) {
        SCOPED_TRACE(p.name);
        // Only what is logged after this point counts. Two of the peers expect the same "EOF", so
        // a line left by the one before would otherwise satisfy the next.
        size_t logBefore = server.Proc().Stdout().size();
        // A proper client's transfer runs while the bad peer talks.
        Transfer t;
        asio::co_spawn(loop.io, EchoTransfer(local, RandomBytes(2 << 20, 3), t), asio::detached);

        tcp::socket bad(loop.io);
        bad.connect({asio::ip::make_address("127.0.0.1"), serverPort});
        asio::write(bad, asio::buffer(p.bytes));
        // The truncated inputs become errors only when the input ends, so those peers close their
        // sending side. The garbage peer leaves its side open, which shows that the server ends
        // the session by itself.
        if (std::string(p.name) != "garbage") bad.shutdown(tcp::socket::shutdown_send);
        // The server ends the bad session: its connection reads to an end.
        auto ended = std::make_shared<bool>(false);
        asio::co_spawn(loop.io, [&bad, ended]() -> asio::awaitable<void> {
            std::array<char, 256> sink;
            for (;;) {
                // Any error counts as the end, a reset as much as an orderly close, and whatever
                // the server sends before that is thrown away.
                auto [e, n] = co_await bad.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
                if (e) break;
            }
            *ended = true;
        }, asio::detached);
        EXPECT_TRUE(loop.RunUntil([&] { return *ended; }, 10s)) << "the server keeps the bad session open";
        auto saidReason = [&] {
            // A line of the date, the time and exactly the reason.
            std::istringstream log(server.Proc().Stdout().substr(logBefore));
            for (std::string line; std::getline(log, line);) {
                // The date, the time and their spaces take up the first 20 characters. The rest
                // must equal the reason exactly, so a line saying "unexpected EOF" does not pass
                // for "EOF".
                if (line.size() > 20 && line.substr(20) == p.logged) return true;
            }
            return false;
        };
        // Polled because the line may reach the server's output a little after the connection has
        // closed.
        EXPECT_TRUE(loop.RunUntil(saidReason, 5s)) << server.Proc().Stdout().substr(logBefore);

        EXPECT_TRUE(loop.RunUntil([&] { return t.done; }, 30s));
        EXPECT_TRUE(t.complete && t.intact) << "the proper client's transfer was disturbed";
    }
    EXPECT_TRUE(Running(server.Proc()));
    // One more echo through the same client and server shows that four bad peers in a row left
    // both of them serving.
    EXPECT_TRUE(Echo(1000, 4));
}

}  // namespace
}  // namespace vorl::test
