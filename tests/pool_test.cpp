#include "vorl/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"
#include "support/pool_server.hpp"
#include "support/process.hpp"
#include "utils.hpp"

namespace vorl::test {
namespace {

using tcp = asio::ip::tcp;
// An open's stream (null on an error) and its error.
using Opened = std::pair<std::shared_ptr<Stream>, error_code>;

TEST(SetTcpOptions, SetsNoDelayAndKeepAliveTimes) {
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    EXPECT_FALSE(SetTcpOptions(client));
    testsupport::ExpectTcpOptions(client.native_handle());

    tcp::socket unopened(io);
    EXPECT_TRUE(SetTcpOptions(unopened));
}

// Opens a stream on the caller's executor and stores the outcome.
asio::awaitable<void> openInto(std::shared_ptr<Pool> pool, Opened& out, OpenWaitWatch watch = nullptr) {
    out = Parts(co_await pool->OpenStream(nullptr, {}, std::move(watch)));
}

// Callers run on the test thread's loop; sessions run on two worker threads
// unless a test says otherwise.
class PoolTest : public ::testing::Test {
protected:
    tunnel::Workers workers{2};
    Loop loop;
    std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
    std::shared_ptr<Config> cfg = TestConfig(log);
    ExecutorChooser onWorkers = [this] { return asio::any_io_executor(workers.Next().get_executor()); };

    std::shared_ptr<Pool> makePool(const std::string& addr, int64_t size, ExecutorChooser chooser = {}) {
        return makePool(std::vector<std::string>{addr}, size, std::move(chooser));
    }
    std::shared_ptr<Pool> makePool(std::vector<std::string> addrs, int64_t size, ExecutorChooser chooser = {}) {
        auto [pool, ec] = Parts(loop.Run(NewPool(std::move(addrs), cfg, size, chooser ? chooser : onWorkers)));
        EXPECT_FALSE(ec) << ErrorText(ec);
        if (pool) pools_.push_back(pool);
        return pool;
    }
    Opened open(Pool& pool) { return Parts(loop.Run(pool.OpenStream())); }
    std::shared_ptr<Session> slot(Pool& pool, uint32_t i) {
        auto s = PoolTestAccess::Slot(pool, i);
        if (s) seen_.push_back(s);
        return s;
    }
    size_t streamsOn(std::shared_ptr<Session> s) { return loop.Run(StreamCount(std::move(s))); }
    std::string echo(std::shared_ptr<Stream> s, std::string msg) { return loop.Run(Echo(std::move(s), msg)); }
    bool waitClosed(const std::shared_ptr<Session>& s) {
        return loop.RunUntil([&] { return s->IsClosed(); }, 10s);
    }

    // Ends every pool and session the test made or saw, and waits until their
    // tasks are gone: a task must not outlive the io_context it runs on.
    void TearDown() override {
        for (auto& pool : pools_) {
            for (auto& s : PoolTestAccess::Sessions(*pool)) seen_.push_back(s);
            pool->Close();
        }
        pools_.clear();
        std::sort(seen_.begin(), seen_.end());
        seen_.erase(std::unique(seen_.begin(), seen_.end()), seen_.end());
        for (auto& s : seen_) s->Close();
        EXPECT_TRUE(loop.RunUntil(
            [&] { return std::all_of(seen_.begin(), seen_.end(), [](auto& s) { return s.use_count() == 1; }); }, 10s))
            << "a session's tasks did not end";
    }

private:
    std::vector<std::shared_ptr<Pool>> pools_;
    std::vector<std::shared_ptr<Session>> seen_;
};

TEST_F(PoolTest, PicksSlotsRoundRobinAndDialsEachOnce) {
    struct Case {
        int64_t size;
        uint32_t startRR;
        std::vector<uint32_t> slots;  // slot of each stream in turn
    };
    const Case cases[] = {
        {3, 0, {1, 2, 0, 1}},
        {1, 0, {0, 0, 0}},
        // 4294967295 % 7 is 3; the counter then wraps to 0, which a wider
        // counter (4294967296 % 7 = 4) would not give.
        {7, 4294967294u, {3, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", rr from " << c.startRR);
        PoolServer server;
        auto pool = makePool(server.Addr(), c.size);
        ASSERT_TRUE(pool);
        EXPECT_EQ(pool->Size(), c.size);
        PoolTestAccess::SetRR(*pool, c.startRR);

        std::vector<std::shared_ptr<Session>> dialed(size_t(c.size));
        std::vector<size_t> counts(size_t(c.size));
        std::vector<std::shared_ptr<Stream>> streams;
        for (uint32_t want : c.slots) {
            auto [stream, ec] = open(*pool);
            ASSERT_FALSE(ec) << ErrorText(ec);
            EXPECT_EQ(echo(stream, "hello"), "hello");
            streams.push_back(stream);
            counts[want]++;
            // The new stream is on slot want; every slot keeps the session it got first.
            for (uint32_t i = 0; i < c.size; i++) {
                auto s = slot(*pool, i);
                EXPECT_EQ(streamsOn(s), counts[i]) << "slot " << i << " after a stream for slot " << want;
                if (!dialed[i]) dialed[i] = s;
                EXPECT_EQ(s, dialed[i]) << "slot " << i << " was dialed again";
            }
        }
        const auto used = size_t(std::count_if(counts.begin(), counts.end(), [](size_t n) { return n > 0; }));
        EXPECT_EQ(server.Accepted(), int(used));
        loop.Run(CloseAll(streams));
    }
}

TEST_F(PoolTest, DialedConnectionHasTcpOptions) {
    PoolServer server;
    auto pool = makePool(server.Addr(), 1);
    auto [stream, ec] = open(*pool);
    ASSERT_FALSE(ec) << ErrorText(ec);
    ASSERT_TRUE(server.WaitFor([&] { return server.Accepted() == 1; }));
    const auto ports = server.PeerPorts();
    ASSERT_EQ(ports.size(), 1u);
    const int fd = SocketWithLocalPort(ports[0]);
    ASSERT_GE(fd, 0) << "no socket of this process on local port " << ports[0];
    testsupport::ExpectTcpOptions(fd);
}

TEST_F(PoolTest, UnreachableServerLeavesSlotEmptyUntilItIsUp) {
    const uint16_t port = ClosedPort();
    auto pool = makePool("127.0.0.1:" + std::to_string(port), 1);
    ASSERT_TRUE(pool);

    auto [none, ec] = open(*pool);
    EXPECT_EQ(ec, errc::connection_refused) << ErrorText(ec);
    EXPECT_FALSE(none);
    EXPECT_FALSE(slot(*pool, 0));

    PoolServer server(port);
    auto [stream, ec2] = open(*pool);
    ASSERT_FALSE(ec2) << ErrorText(ec2);
    EXPECT_EQ(echo(stream, "back"), "back");
    EXPECT_TRUE(slot(*pool, 0));
    EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(PoolTest, ClosedSessionIsReplacedAtNextPick) {
    for (bool byPeer : {false, true}) {
        SCOPED_TRACE(byPeer ? "ended by the server" : "closed here");
        PoolServer server;
        auto pool = makePool(server.Addr(), 1);
        auto [first, ec] = open(*pool);
        ASSERT_FALSE(ec) << ErrorText(ec);
        EXPECT_EQ(echo(first, "first"), "first");  // the server has the session now
        auto old = slot(*pool, 0);
        if (byPeer) {
            server.CloseAll();
        } else {
            old->Close();
        }
        ASSERT_TRUE(waitClosed(old));

        auto [second, ec2] = open(*pool);
        ASSERT_FALSE(ec2) << ErrorText(ec2);
        auto fresh = slot(*pool, 0);
        EXPECT_NE(fresh, old);
        EXPECT_FALSE(fresh->IsClosed());
        EXPECT_EQ(streamsOn(fresh), 1u);
        EXPECT_EQ(echo(second, "fresh"), "fresh");
        EXPECT_EQ(server.Accepted(), 2);
    }
}

TEST_F(PoolTest, ExhaustedSessionIsReplacedWhileItsStreamsGoOn) {
    PoolServer server;
    auto pool = makePool(server.Addr(), 1);
    auto [oldStream, ec] = open(*pool);
    ASSERT_FALSE(ec) << ErrorText(ec);
    auto old = slot(*pool, 0);
    SessionTestAccess::SetNextStreamID(*old, streamIDLimit);

    auto [newStream, ec2] = open(*pool);
    ASSERT_FALSE(ec2) << ErrorText(ec2);
    auto fresh = slot(*pool, 0);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(newStream->StreamID(), 1u);
    EXPECT_FALSE(old->IsClosed());
    EXPECT_EQ(echo(oldStream, "still here"), "still here");
    EXPECT_EQ(echo(newStream, "new"), "new");
    EXPECT_EQ(server.Accepted(), 2);
    loop.Run(CloseAll({oldStream, newStream}));
}

// An open that finds its session's unacknowledged opens at the bound tells its
// watch that it waits, and that it stopped once an acknowledgement made room;
// an open that waits for a dial or finds room tells only that it does not wait.
TEST_F(PoolTest, AnOpenTellsItsWatchWhileItWaitsForRoom) {
    PoolServer server(0, /*hold=*/true);
    cfg->AcceptBacklog = 1;
    auto pool = makePool(server.Addr(), 1, [this] { return loop.io.get_executor(); });
    ASSERT_TRUE(pool);
    std::vector<bool> told;
    OpenWaitWatch watch = [&told](bool waiting) { told.push_back(waiting); };

    // The first open waits for the dial, then finds room: it never waits for room.
    Opened first = Parts(loop.Run(pool->OpenStream(nullptr, {}, watch)));
    ASSERT_FALSE(first.second) << ErrorText(first.second);
    EXPECT_EQ(told, (std::vector<bool>{false, false}));
    told.clear();

    Opened second;
    bool done = false;
    asio::co_spawn(loop.io, openInto(pool, second, watch), [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        done = true;
    });
    ASSERT_TRUE(loop.RunUntil([&] { return !told.empty(); }, 10s));
    EXPECT_EQ(told, std::vector<bool>{true});
    EXPECT_FALSE(done);
    server.Release();
    ASSERT_TRUE(loop.RunUntil([&] { return done; }, 10s));
    ASSERT_FALSE(second.second) << ErrorText(second.second);
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    EXPECT_EQ(echo(second.first, "made room"), "made room");
    loop.Run(CloseAll({first.first, second.first}));
}

// Two opens pass the pool's look at a session that still has one stream ID
// and then queue for it; the second finds the IDs gone and retries on the same
// slot, which dials a fresh session without advancing the counter.
TEST_F(PoolTest, OpenRetriesSameSlotWhenIDsRanOutMeanwhile) {
    PoolServer server(0, /*hold=*/true);
    cfg->AcceptBacklog = 1;
    // Sessions on the loop too: the order below is then fixed.
    auto pool = makePool(server.Addr(), 1, [this] { return loop.io.get_executor(); });
    ASSERT_TRUE(pool);

    // Unacknowledged while the server holds streams: the one open slot is taken.
    auto [blocker, ec1] = open(*pool);
    ASSERT_FALSE(ec1) << ErrorText(ec1);
    auto old = slot(*pool, 0);
    SessionTestAccess::SetNextStreamID(*old, streamIDLimit - 2);

    Opened results[2];
    int done = 0;
    for (auto& r : results) {
        asio::co_spawn(loop.io, openInto(pool, r), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            done++;
        });
    }
    ASSERT_TRUE(loop.RunUntil([&] { return PoolTestAccess::RR(*pool) == 3; }, 10s));
    EXPECT_EQ(done, 0);
    server.Release();
    ASSERT_TRUE(loop.RunUntil([&] { return done == 2; }, 10s));

    std::vector<uint32_t> ids;
    for (auto& [stream, err] : results) {
        ASSERT_FALSE(err) << ErrorText(err);
        ids.push_back(stream->StreamID());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, streamIDLimit - 2}));
    EXPECT_EQ(PoolTestAccess::RR(*pool), 3u);
    auto fresh = slot(*pool, 0);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(streamsOn(fresh), 1u);
    EXPECT_TRUE(server.WaitFor([&] { return server.Accepted() == 2; })) << server.Accepted();
    loop.Run(CloseAll({blocker, results[0].first, results[1].first}));
}

// The server sends go-away and keeps its connection: the slot gets a fresh
// session for new streams at once, the old one carries its open stream to the
// end and then closes itself, also when it carried none.
TEST_F(PoolTest, GoAwayFromServerMovesNewStreamsToAFreshSession) {
    for (bool streamOpen : {true, false}) {
        SCOPED_TRACE(streamOpen ? "a stream open during go-away" : "an idle session");
        PoolServer server;
        auto pool = makePool(server.Addr(), 1);
        auto [before, ec] = open(*pool);
        ASSERT_FALSE(ec) << ErrorText(ec);
        EXPECT_EQ(echo(before, "before"), "before");
        auto old = slot(*pool, 0);
        if (!streamOpen) {
            loop.Run(CloseAll({before}));
            ASSERT_TRUE(loop.RunUntil([&] { return streamsOn(old) == 0; }, 10s));
        }

        server.GoAway();
        ASSERT_TRUE(loop.RunUntil([&] { return old->RemoteGoAway(); }, 10s));
        if (!streamOpen) {
            EXPECT_TRUE(waitClosed(old)) << "an idle session that the server left lingers";
        }

        auto [after, ec2] = open(*pool);
        ASSERT_FALSE(ec2) << ErrorText(ec2);
        auto fresh = slot(*pool, 0);
        EXPECT_NE(fresh, old);
        EXPECT_EQ(echo(after, "after"), "after");
        EXPECT_EQ(server.Accepted(), 2);

        if (streamOpen) {
            EXPECT_FALSE(old->IsClosed());
            EXPECT_EQ(echo(before, "still carried"), "still carried");
            loop.Run(CloseAll({before}));
            EXPECT_TRUE(waitClosed(old)) << "the old session outlives its last stream";
        }
        EXPECT_FALSE(fresh->IsClosed());
        loop.Run(CloseAll({after}));
    }
}

// Gives up on an open when its timer is cancelled (by the test).
Pool::GiveUp giveUpOn(std::shared_ptr<asio::steady_timer> t) {
    return [t]() -> asio::awaitable<void> { co_await t->async_wait(asTuple); };
}

// A server whose SYNs go unanswered: every open that finds a slot empty joins
// that slot's one dial; opens that give up leave at once while the dial goes
// on; when the server answers, the rest share one session per slot.
TEST_F(PoolTest, OpensShareTheOneDialOfTheirSlot) {
    PoolServer server(0, false, /*synsUnanswered=*/true);
    std::atomic<int> dials{0};
    auto pool = makePool(server.Addr(), 2, [this, &dials] {
        dials++;
        return asio::any_io_executor(workers.Next().get_executor());
    });
    ASSERT_TRUE(pool);
    // Covers the SYN retransmissions after StartAccepting.
    PoolTestAccess::SetDialTimeout(*pool, 60s);

    constexpr size_t opens = 12;
    std::vector<Opened> results(opens);
    std::vector<std::shared_ptr<asio::steady_timer>> giveUps;
    size_t done = 0;
    for (size_t i = 0; i < opens; i++) {
        giveUps.push_back(std::make_shared<asio::steady_timer>(loop.io, asio::steady_timer::time_point::max()));
        auto openOne = [](std::shared_ptr<Pool> p, Pool::GiveUp g, Opened& out) -> asio::awaitable<void> {
            out = Parts(co_await p->OpenStream(std::move(g)));
        };
        asio::co_spawn(loop.io, openOne(pool, giveUpOn(giveUps[i]), results[i]), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            done++;
        });
    }
    auto synSent = [&] { return testsupport::TcpSocketsTo(getpid(), server.Port(), testsupport::tcpSynSent); };
    ASSERT_TRUE(loop.RunUntil([&] { return PoolTestAccess::Waiting(*pool) == opens && synSent() == 2; }, 10s))
        << PoolTestAccess::Waiting(*pool) << " opens wait, " << synSent() << " dials";
    EXPECT_EQ(dials.load(), 2);

    // A third of the applications go away, on both slots: their opens end
    // now, not with the dial.
    auto givesUp = [](size_t i) { return i % 3 == 0; };
    for (size_t i = 0; i < opens; i++) {
        if (givesUp(i)) giveUps[i]->cancel();
    }
    constexpr size_t gone = (opens + 2) / 3;
    ASSERT_TRUE(loop.RunUntil([&] { return done == gone; }, 10s)) << done;
    for (size_t i = 0; i < opens; i++) {
        if (givesUp(i)) {
            EXPECT_EQ(results[i].second, Errc::gaveUp) << i << ": " << ErrorText(results[i].second);
        }
    }
    EXPECT_EQ(PoolTestAccess::Waiting(*pool), opens - gone);
    EXPECT_EQ(synSent(), 2);

    server.StartAccepting();
    ASSERT_TRUE(loop.RunUntil([&] { return done == opens; }, 60s)) << done;
    std::vector<std::shared_ptr<Stream>> streams;
    for (size_t i = 0; i < opens; i++) {
        if (givesUp(i)) continue;
        ASSERT_FALSE(results[i].second) << i << ": " << ErrorText(results[i].second);
        streams.push_back(results[i].first);
    }
    auto s0 = slot(*pool, 0), s1 = slot(*pool, 1);
    ASSERT_TRUE(s0 && s1);
    EXPECT_NE(s0, s1);
    EXPECT_EQ(streamsOn(s0) + streamsOn(s1), opens - gone);
    EXPECT_EQ(echo(streams.front(), "one"), "one");
    EXPECT_EQ(echo(streams.back(), "two"), "two");
    EXPECT_EQ(dials.load(), 2);
    EXPECT_TRUE(server.WaitFor([&] { return server.Accepted() == 2; })) << server.Accepted();
    loop.Run(CloseAll(streams));
}

// A dial that the server never answers ends at the dial time-out; nothing of
// it stays, and the slot is dialed again at its next pick.
TEST_F(PoolTest, DialTimesOutAndTheSlotIsDialedAgain) {
    PoolServer server(0, false, /*synsUnanswered=*/true);
    auto pool = makePool(server.Addr(), 1);
    ASSERT_TRUE(pool);
    PoolTestAccess::SetDialTimeout(*pool, 1s);
    const int sockets = testsupport::OpenSockets(getpid());

    auto [none, ec] = Parts(loop.Run(pool->OpenStream(), 30s));
    EXPECT_EQ(ec, Errc::ioTimeout);
    EXPECT_EQ(ErrorText(ec), "i/o timeout");
    EXPECT_FALSE(none);
    EXPECT_FALSE(slot(*pool, 0));
    EXPECT_EQ(testsupport::TcpSocketsTo(getpid(), server.Port(), testsupport::tcpSynSent), 0);
    EXPECT_EQ(testsupport::OpenSockets(getpid()), sockets);

    server.StartAccepting();
    PoolTestAccess::SetDialTimeout(*pool, 60s);
    auto [stream, ec2] = Parts(loop.Run(pool->OpenStream(), 60s));
    ASSERT_FALSE(ec2) << ErrorText(ec2);
    EXPECT_EQ(echo(stream, "up"), "up");
    loop.Run(CloseAll({stream}));
}

TEST_F(PoolTest, CloseEndsSessionsAndNextOpenDialsAnew) {
    PoolServer server;
    // A host name, resolved once here.
    auto pool = makePool("localhost:" + std::to_string(server.Port()), 2);
    ASSERT_TRUE(pool);
    pool->Close();  // empty slots: nothing to close

    auto [a, ecA] = open(*pool);
    auto [b, ecB] = open(*pool);
    ASSERT_FALSE(ecA) << ErrorText(ecA);
    ASSERT_FALSE(ecB) << ErrorText(ecB);
    auto old1 = slot(*pool, 1);
    auto old0 = slot(*pool, 0);
    pool->Close();
    ASSERT_TRUE(waitClosed(old1));
    ASSERT_TRUE(waitClosed(old0));
    EXPECT_EQ(slot(*pool, 1), old1);  // slots are not emptied
    EXPECT_TRUE(server.WaitFor([&] { return server.Live() == 0; }));

    auto [c, ecC] = open(*pool);
    ASSERT_FALSE(ecC) << ErrorText(ecC);
    EXPECT_NE(slot(*pool, 1), old1);
    EXPECT_EQ(echo(c, "again"), "again");
    EXPECT_EQ(server.Accepted(), 3);
}

// Slot i starts on server i mod n. A slot that loses its session, or whose
// server goes away, dials the next server; a dial that fails there goes on to
// the one after. The other slots keep their sessions and streams.
TEST_F(PoolTest, SlotsSpreadOverTheServersAndALostSlotMovesToTheNext) {
    enum class Loss { closedByServer, goAway, serverAndNextGone };
    struct Case {
        const char* name;
        Loss loss;
        size_t movesTo;  // the server slot 1 dials after losing server 1
    };
    const Case cases[] = {
        {"session closed by its server", Loss::closedByServer, 2},
        {"go-away from its server", Loss::goAway, 2},
        {"its server and the next gone", Loss::serverAndNextGone, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<PoolServer>> servers;
        std::vector<std::string> addrs;
        for (int i = 0; i < 3; i++) {
            servers.push_back(std::make_unique<PoolServer>());
            addrs.push_back(servers.back()->Addr());
        }
        auto pool = makePool(addrs, 4);
        ASSERT_TRUE(pool);
        PoolTestAccess::SetRR(*pool, 3);  // the first pick is slot 0
        PoolTestAccess::SetRedialBackoff(*pool, 10ms);

        // Each slot's first stream dials it: the server that takes the
        // connection is the slot's.
        const size_t slotServer[] = {0, 1, 2, 0};
        std::vector<int> accepted(3);
        std::vector<std::shared_ptr<Stream>> streams;
        for (size_t i = 0; i < 4; i++) {
            auto [stream, ec] = open(*pool);
            ASSERT_FALSE(ec) << ErrorText(ec);
            EXPECT_EQ(echo(stream, "hello"), "hello");
            streams.push_back(stream);
            accepted[slotServer[i]]++;
            for (size_t k = 0; k < 3; k++) {
                EXPECT_EQ(servers[k]->Accepted(), accepted[k]) << "server " << k << " after the first pick of slot " << i;
            }
        }

        auto lost = slot(*pool, 1);
        switch (c.loss) {
        case Loss::closedByServer:
            servers[1]->CloseAll();
            ASSERT_TRUE(waitClosed(lost));
            break;
        case Loss::goAway:
            servers[1]->GoAway();
            ASSERT_TRUE(loop.RunUntil([&] { return lost->RemoteGoAway(); }, 10s));
            break;
        case Loss::serverAndNextGone:
            servers[1].reset();
            servers[2].reset();
            ASSERT_TRUE(waitClosed(lost));
            break;
        }

        PoolTestAccess::SetRR(*pool, 0);  // the next pick is slot 1
        auto [moved, ec] = open(*pool);
        ASSERT_FALSE(ec) << ErrorText(ec);
        EXPECT_NE(slot(*pool, 1), lost);
        EXPECT_EQ(echo(moved, "moved"), "moved");
        EXPECT_EQ(servers[c.movesTo]->Accepted(), accepted[c.movesTo] + 1) << "slot 1 did not move to server " << c.movesTo;
        if (servers[1]) {
            EXPECT_EQ(servers[1]->Accepted(), 1) << "slot 1 dialled the server it lost";
        }

        // Slots 0 and 3 are on server 0, which stayed up.
        EXPECT_EQ(echo(streams[0], "slot 0"), "slot 0");
        EXPECT_EQ(echo(streams[3], "slot 3"), "slot 3");
        if (c.loss == Loss::goAway) {
            EXPECT_EQ(echo(streams[1], "carried on"), "carried on");
        }
        streams.push_back(moved);
        loop.Run(CloseAll(streams));
    }
}

// A dial tries each server once, from the slot's own, and fails with the last
// error only when none answers; the slot then starts again where it began.
TEST_F(PoolTest, DialTriesEveryServerOnceBeforeItFails) {
    const uint16_t down1 = ClosedPort(), down2 = ClosedPort();
    auto pool = makePool({"127.0.0.1:" + std::to_string(down1), "127.0.0.1:" + std::to_string(down2)}, 1);
    ASSERT_TRUE(pool);
    PoolTestAccess::SetRedialBackoff(*pool, 10ms);

    auto [none, ec] = open(*pool);
    EXPECT_EQ(ec, errc::connection_refused) << ErrorText(ec);
    EXPECT_FALSE(none);
    EXPECT_FALSE(slot(*pool, 0));

    // Whichever of the two comes up is found by the next open.
    for (uint16_t port : {down2, down1}) {
        SCOPED_TRACE(port == down1 ? "the slot's own server up" : "the other server up");
        std::shared_ptr<Session> used;
        {
            PoolServer server(port);
            auto [stream, ec2] = open(*pool);
            ASSERT_FALSE(ec2) << ErrorText(ec2);
            EXPECT_EQ(echo(stream, "up"), "up");
            EXPECT_EQ(server.Accepted(), 1);
            used = slot(*pool, 0);
            loop.Run(CloseAll({stream}));
        }
        // The server goes with the session: the next open dials again.
        ASSERT_TRUE(waitClosed(used));
    }
}

// One entry of the server list that cannot serve beside one that can, in
// either order: a host that does not resolve, or a server that accepts TCP
// and never speaks. Every open, on every slot, is served by the working
// server, each well within the bound (the dial time-out of the mute server's
// slots, not the keepalive of a session made there).
TEST_F(PoolTest, AnUnusableServerCostsOnlyItsOwnSlots) {
    enum class Unusable { unresolvable, mute };
    struct Case {
        const char* name;
        Unusable kind;
        bool first;  // the unusable entry comes first in the list
    };
    const Case cases[] = {
        {"unresolvable, first", Unusable::unresolvable, true},
        {"unresolvable, last", Unusable::unresolvable, false},
        {"mute, first", Unusable::mute, true},
        {"mute, last", Unusable::mute, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolServer good;
        // The kernel completes its handshakes; nothing ever accepts or answers.
        tcp::acceptor mute(loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const std::string bad = c.kind == Unusable::mute
                                    ? "127.0.0.1:" + std::to_string(mute.local_endpoint().port())
                                    : "unresolvable..invalid:1";
        auto addrs = c.first ? std::vector<std::string>{bad, good.Addr()} : std::vector<std::string>{good.Addr(), bad};
        constexpr int64_t slots = 4;
        auto pool = makePool(addrs, slots);
        ASSERT_TRUE(pool);
        PoolTestAccess::SetDialTimeout(*pool, 2s);
        PoolTestAccess::SetRedialBackoff(*pool, 10ms);

        // Every slot twice, all at once.
        struct Outcome {
            std::shared_ptr<Stream> stream;
            error_code err;
            std::string echoed;
        };
        constexpr size_t opens = 2 * slots;
        auto outcomes = std::make_shared<std::vector<Outcome>>(opens);
        auto done = std::make_shared<size_t>(0);
        for (size_t i = 0; i < opens; i++) {
            auto openAndEcho = [](std::shared_ptr<Pool> p, std::shared_ptr<std::vector<Outcome>> out, size_t i,
                                  std::shared_ptr<size_t> done) -> asio::awaitable<void> {
                auto [stream, err] = Parts(co_await p->OpenStream());
                std::string echoed;
                if (stream) echoed = co_await Echo(stream, "served");
                (*out)[i] = Outcome{stream, err, echoed};
                ++*done;
            };
            asio::co_spawn(loop.io, openAndEcho(pool, outcomes, i, done), asio::detached);
        }
        EXPECT_TRUE(loop.RunUntil([&] { return *done == opens; }, 20s)) << *done << " of " << opens << " served";
        std::vector<std::shared_ptr<Stream>> streams;
        for (const Outcome& o : *outcomes) {
            EXPECT_FALSE(o.err) << ErrorText(o.err);
            EXPECT_EQ(o.echoed, "served");
            if (o.stream) streams.push_back(o.stream);
        }
        EXPECT_EQ(good.Accepted(), int(slots)) << "every slot's session is on the working server";
        loop.Run(CloseAll(streams));
    }
}

// A slot's record is made when the slot is first picked: a pool's memory
// follows the slots in use, whatever its size.
TEST_F(PoolTest, HoldsRecordsOnlyForTheSlotsInUse) {
    // Slot indexes are 32-bit: a larger size is picked modulo 2^32.
    for (int64_t size : {int64_t(3), int64_t(100'000'000), int64_t(1'000'000'000'000)}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        PoolServer server;
        auto pool = makePool(server.Addr(), size);
        ASSERT_TRUE(pool);
        EXPECT_EQ(PoolTestAccess::SlotsHeld(*pool), 0u);
        std::vector<std::shared_ptr<Stream>> streams;
        for (int i = 0; i < 3; i++) {
            auto [stream, ec] = open(*pool);
            ASSERT_FALSE(ec) << ErrorText(ec);
            EXPECT_EQ(echo(stream, "hi"), "hi");
            streams.push_back(stream);
        }
        EXPECT_EQ(server.Accepted(), 3);
        // Records come in blocks of at most 4096 slots.
        EXPECT_LE(PoolTestAccess::SlotsHeld(*pool), 4096u);
        loop.Run(CloseAll(streams));
    }
}

TEST_F(PoolTest, NewPoolRefusals) {
    struct Case {
        std::vector<std::string> addrs;
        int64_t size;
        error_code want;  // empty: any resolver error
    };
    const Case cases[] = {
        {{"127.0.0.1:1"}, 0, Errc::poolSizeTooSmall},
        {{"127.0.0.1:1"}, -1, Errc::poolSizeTooSmall},
        {{}, 1, Errc::noServers},
        {{"127.0.0.1"}, 1, Errc::missingPort},
        {{"::1:1"}, 1, Errc::tooManyColons},
        {{"[::1:1"}, 1, Errc::missingBracket},
        // One bad address of several refuses the whole list.
        {{"127.0.0.1:1", "127.0.0.1", "127.0.0.1:2"}, 1, Errc::missingPort},
        // An empty label fails inside the resolver: no query leaves the host.
        {{"unresolvable..invalid:1"}, 1, {}},
        {{"127.0.0.1:no-such-service"}, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} size {}", fmt::join(c.addrs, " "), c.size));
        auto [pool, ec] = Parts(loop.Run(NewPool(c.addrs, cfg, c.size, onWorkers)));
        EXPECT_FALSE(pool);
        EXPECT_TRUE(ec);
        if (c.want) {
            EXPECT_EQ(ec, c.want) << ErrorText(ec);
        }
    }
    EXPECT_EQ(ErrorText(Errc::poolSizeTooSmall), "pool size must be at least 1");
}

}  // namespace
}  // namespace vorl::test
