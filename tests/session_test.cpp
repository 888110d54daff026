// Two sessions over a connected socket pair: opening, accepting, data in both
// directions, closing, flow control, deadlines, go-away and keepalive.
#include "support/mux_fixture.hpp"

namespace vorl::test {
namespace {

class SessionTest : public ::testing::Test {
protected:
    Loop loop;
    std::shared_ptr<CaptureLog> clientLog = std::make_shared<CaptureLog>();
    std::shared_ptr<CaptureLog> serverLog = std::make_shared<CaptureLog>();

    SessionPair Pair(std::string cipher = "") {
        return MakeSessionPair(loop.io, TestConfig(clientLog, cipher), TestConfig(serverLog, cipher));
    }

    std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> OpenAccept(SessionPair& p) {
        auto [a, aerr] = Parts(loop.Run(p.client->OpenStream()));
        EXPECT_FALSE(aerr) << aerr.message();
        auto [b, berr] = Parts(loop.Run(p.server->AcceptStream()));
        EXPECT_FALSE(berr) << berr.message();
        return {a, b};
    }
};

TEST_F(SessionTest, StreamIDsFollowSideParity) {
    auto p = Pair();
    for (uint32_t want : {1u, 3u, 5u}) {
        auto [a, b] = OpenAccept(p);
        EXPECT_EQ(a->StreamID(), want);
        EXPECT_EQ(b->StreamID(), want);
    }
    for (uint32_t want : {2u, 4u, 6u}) {
        auto [s, err] = Parts(loop.Run(p.server->OpenStream()));
        ASSERT_FALSE(err);
        auto [c, cerr] = Parts(loop.Run(p.client->AcceptStream()));
        ASSERT_FALSE(cerr);
        EXPECT_EQ(s->StreamID(), want);
        EXPECT_EQ(c->StreamID(), want);
    }
    // Once the ACKs are handled nothing is in flight any more.
    ASSERT_TRUE(loop.RunUntil([&] { return SessionTestAccess::SynInflight(*p.client) == 0; }, 5s));
    EXPECT_EQ(SessionTestAccess::InflightCount(*p.client), 0u);
}

// Sends data one way and checks it arrives intact, while the other direction
// carries different data at the same time.
asio::awaitable<void> Exchange(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b, size_t size, uint32_t seed) {
    auto ab = RandomBytes(size, seed);
    auto ba = RandomBytes(size, seed + 1);
    auto writeAll = [](std::shared_ptr<Stream> s, const std::vector<std::byte>& data) -> asio::awaitable<void> {
        auto [n, ec] = co_await s->Write(data);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, data.size());
    };
    std::vector<std::byte> gotA, gotB;
    auto readInto = [](std::shared_ptr<Stream> s, size_t n, std::vector<std::byte>& out) -> asio::awaitable<void> {
        out = co_await ReadAll(*s, n);
    };
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(writeAll(a, ab));
    tasks.push_back(writeAll(b, ba));
    tasks.push_back(readInto(b, size, gotB));
    tasks.push_back(readInto(a, size, gotA));
    co_await All(std::move(tasks));
    EXPECT_TRUE(gotB == ab) << "a to b: got " << gotB.size() << " of " << ab.size() << " bytes (or different bytes)";
    EXPECT_TRUE(gotA == ba) << "b to a: got " << gotA.size() << " of " << ba.size() << " bytes (or different bytes)";
}

class SessionDataTest : public SessionTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SessionDataTest, TenMegabytesBothWaysOnOneStream) {
    auto p = Pair(GetParam());
    auto [a, b] = OpenAccept(p);
    loop.Run(Exchange(a, b, 10 << 20, 7), 60s);
}

TEST_P(SessionDataTest, SixtyFourConcurrentStreams) {
    auto p = Pair(GetParam());
    std::vector<std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>>> streams;
    for (int i = 0; i < 64; i++) streams.push_back(OpenAccept(p));
    int done = 0;
    for (size_t i = 0; i < streams.size(); i++) {
        auto [a, b] = streams[i];
        asio::co_spawn(
            loop.io, [&, a, b, i]() -> asio::awaitable<void> {
                co_await Exchange(a, b, 160 * 1024 + i * 1000, uint32_t(i * 10));
                done++;
            },
            asio::detached);
    }
    EXPECT_TRUE(loop.RunUntil([&] { return done == 64; }, 60s)) << done << " of 64 streams finished";
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SessionDataTest,
                         ::testing::Values("", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm"),
                         [](const auto& info) {
                             std::string n = info.param.empty() ? "plain" : info.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

}  // namespace
}  // namespace vorl::test

namespace vorl::test {
namespace {

asio::awaitable<IoResult> ReadSome(std::shared_ptr<Stream> s, size_t n = 4096) {
    std::vector<std::byte> buf(n);
    co_return co_await s->Read(buf);
}

TEST_F(SessionTest, CloseThenPeerCloseRemovesStreamFromBothTables) {
    auto p = Pair();
    auto [a, b] = OpenAccept(p);
    auto hello = RandomBytes(5, 1);
    loop.Run(a->Write(hello));
    a->Close();
    EXPECT_EQ(a->State(), streamState::stateLocalClosed);
    EXPECT_EQ(p.client->NumStreams(), 1u) << "a half-closed stream stays registered";

    // The peer still reads what was sent, then end of stream, and may still write.
    auto got = loop.Run(ReadAll(*b, 100));
    EXPECT_TRUE(got == hello);
    EXPECT_EQ(b->State(), streamState::stateRemoteClosed);
    auto [n, ec] = loop.Run(b->Write(hello));
    EXPECT_FALSE(ec) << ec.message();

    b->Close();
    EXPECT_EQ(b->State(), streamState::stateClosed);
    EXPECT_EQ(p.server->NumStreams(), 0u);
    ASSERT_TRUE(loop.RunUntil([&] { return p.client->NumStreams() == 0; }, 5s));
    EXPECT_EQ(a->State(), streamState::stateClosed);

    // A closed local end reads the data that still came, then end of stream.
    auto [rn, rec] = loop.Run(ReadSome(a));
    EXPECT_EQ(rn, 5u);
    auto [wn, wec] = loop.Run(a->Write(hello));
    EXPECT_EQ(wec, error_code(Errc::streamClosed));
    b->Close();  // a second Close sends nothing and succeeds
    EXPECT_EQ(b->State(), streamState::stateClosed);
}

// A sealed stream keeps its frame buffer while full frames follow one another,
// as in a transfer, and gives it back when a smaller frame ends the run.
TEST_F(SessionTest, SealedStreamGivesItsFrameBufferBackAfterATransfer) {
    auto p = Pair("aes-128-gcm");
    auto [a, b] = OpenAccept(p);
    const auto data = RandomBytes(3 * 32768 + 1000, 3);
    loop.Run([](std::shared_ptr<Stream> a, std::shared_ptr<Stream> b,
                const std::vector<std::byte>& data) -> asio::awaitable<void> {
        for (size_t off = 0; off < data.size(); off += 32768) {
            const size_t n = std::min<size_t>(32768, data.size() - off);
            auto [written, ec] = co_await a->Write(std::span(data).subspan(off, n));
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(written, n);
            if (n == 32768) {
                EXPECT_GT(StreamTestAccess::SealBufferBytes(*a), 32768u) << "at " << off;
            }
        }
        EXPECT_TRUE(co_await ReadAll(*b, data.size()) == data);
    }(a, b, data));
    EXPECT_EQ(StreamTestAccess::SealBufferBytes(*a), 0u);
}

// Close ends this end's output only: a blocked writer fails, a blocked reader
// goes on waiting and gets what the peer still sends, then the peer's end.
TEST_F(SessionTest, CloseEndsTheWriterButTheReaderWaitsForThePeersFin) {
    auto p = Pair();
    auto [a, b] = OpenAccept(p);
    std::optional<IoResult> readResult, writeResult, waited;
    auto big = RandomBytes(2 << 20, 3);  // more than the window: the writer blocks
    asio::co_spawn(loop.io, [&]() -> asio::awaitable<void> { readResult = co_await ReadSome(a); }, asio::detached);
    asio::co_spawn(loop.io, [&]() -> asio::awaitable<void> { writeResult = co_await a->Write(big); }, asio::detached);
    loop.Settle(100ms);
    ASSERT_FALSE(readResult);
    ASSERT_FALSE(writeResult);
    a->Close();
    ASSERT_TRUE(loop.RunUntil([&] { return writeResult.has_value(); }, 5s));
    EXPECT_EQ(writeResult->ec, error_code(Errc::streamClosed));
    EXPECT_EQ(writeResult->n, 524288u) << "only the frame that fit the window went out";
    loop.Settle(100ms);
    EXPECT_FALSE(readResult) << "the reader must not see an end before the peer's FIN";

    // The peer reads what came and the end, then replies past its window and ends.
    EXPECT_EQ(loop.Run(ReadAll(*b, big.size() + 1)).size(), 524288u);
    auto reply = RandomBytes(1 << 20, 4);
    asio::co_spawn(loop.io, [&]() -> asio::awaitable<void> {
        co_await b->Write(reply);
        b->Close();
    }, asio::detached);
    ASSERT_TRUE(loop.RunUntil([&] { return readResult.has_value(); }, 5s));
    std::vector<std::byte> got(reply.begin(), reply.begin() + ptrdiff_t(readResult->n));
    auto rest = loop.Run(ReadAll(*a, reply.size()));
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_TRUE(got == reply) << got.size() << " of " << reply.size() << " bytes";
    EXPECT_EQ(loop.Run(ReadSome(a)).ec, error_code(Errc::eof));
    ASSERT_TRUE(loop.RunUntil([&] { return p.client->NumStreams() == 0 && p.server->NumStreams() == 0; }, 5s));
}

// Abort resets both ends: every wait on either ends with "connection reset",
// and the stream leaves both tables.
TEST_F(SessionTest, AbortResetsBothEnds) {
    for (bool closedFirst : {false, true}) {
        SCOPED_TRACE(closedFirst ? "after its own FIN" : "open");
        auto p = Pair();
        auto [a, b] = OpenAccept(p);
        if (closedFirst) a->Close();
        // The peer's reader waits unless the FIN already ended its input.
        std::optional<IoResult> peerRead, peerWrite;
        if (!closedFirst) {
            asio::co_spawn(loop.io, [&]() -> asio::awaitable<void> { peerRead = co_await ReadSome(b); }, asio::detached);
        }
        auto big = RandomBytes(2 << 20, 5);
        asio::co_spawn(loop.io, [&]() -> asio::awaitable<void> { peerWrite = co_await b->Write(big); }, asio::detached);
        loop.Settle(100ms);
        ASSERT_FALSE(peerWrite) << "the peer's writer waits for window";
        a->Abort();
        a->Abort();  // does nothing more
        EXPECT_EQ(loop.Run(ReadSome(a)).ec, error_code(Errc::connectionReset));
        ASSERT_TRUE(loop.RunUntil([&] { return (peerRead || closedFirst) && peerWrite; }, 5s));
        if (peerRead) {
            EXPECT_EQ(peerRead->ec, error_code(Errc::connectionReset));
        }
        EXPECT_EQ(peerWrite->ec, error_code(Errc::connectionReset));
        EXPECT_EQ(p.client->NumStreams(), 0u);
        EXPECT_EQ(p.server->NumStreams(), 0u);
    }
}

TEST_F(SessionTest, SessionCloseEndsEveryWait) {
    auto p = Pair();
    auto [a, b] = OpenAccept(p);
    std::optional<IoResult> readResult;
    std::optional<error_code> acceptErr;
    asio::co_spawn(loop.io, [&]() -> asio::awaitable<void> { readResult = co_await ReadSome(b); }, asio::detached);
    asio::co_spawn(
        loop.io, [&]() -> asio::awaitable<void> { acceptErr = (co_await p.server->AcceptStream()).error(); },
        asio::detached);
    loop.Settle(50ms);
    p.server->Close();
    ASSERT_TRUE(loop.RunUntil([&] { return readResult && acceptErr; }, 5s));
    EXPECT_EQ(readResult->ec, error_code(Errc::connectionReset)) << "input cut off is not an end";
    EXPECT_EQ(*acceptErr, error_code(Errc::sessionShutdown));
    EXPECT_TRUE(p.server->IsClosed());
    EXPECT_EQ(loop.Run(p.server->OpenStream()).error(), error_code(Errc::sessionShutdown));
    EXPECT_EQ(loop.Run(b->Write(RandomBytes(1, 1))).ec, error_code(Errc::streamClosed));

    // The peer sees its connection end: end of input is the reason.
    ASSERT_TRUE(loop.RunUntil([&] { return p.client->IsClosed(); }, 5s));
    EXPECT_EQ(loop.Run(p.client->AcceptStream()).error(), error_code(Errc::eof));
    EXPECT_EQ(loop.Run(ReadSome(a)).ec, error_code(Errc::connectionReset));
}

// A stream whose peer's FIN came before the session ended keeps its clean end;
// bytes buffered before the session ended are still delivered first.
TEST_F(SessionTest, SessionEndAfterThePeersFinKeepsTheCleanEnd) {
    auto p = Pair();
    auto [a, b] = OpenAccept(p);
    auto [c, d] = OpenAccept(p);
    loop.Run(b->Write(RandomBytes(7, 1)));
    b->Close();
    loop.Run(d->Write(RandomBytes(9, 2)));
    loop.Settle(50ms);
    p.client->Close();
    loop.Settle(50ms);
    auto r = loop.Run(ReadSome(a));
    EXPECT_EQ(r.n, 7u);
    EXPECT_EQ(loop.Run(ReadSome(a)).ec, error_code(Errc::eof));
    r = loop.Run(ReadSome(c));
    EXPECT_EQ(r.n, 9u);
    EXPECT_EQ(loop.Run(ReadSome(c)).ec, error_code(Errc::connectionReset));
}

// A parked Read or Write holds its stream: the caller may let go of it, and
// the session's close, which drops the stream from its table, still finds the
// calls alive to wake. (Under AddressSanitizer a call that touched a freed
// stream fails this test.)
TEST_F(SessionTest, ParkedCallsKeepTheirStreamUntilTheyEnd) {
    auto p = Pair();
    auto [a, b] = OpenAccept(p);
    Stream* raw = a.get();
    std::optional<IoResult> readResult, writeResult;
    auto big = RandomBytes(2 << 20, 4);
    std::vector<std::byte> in(10);
    asio::co_spawn(loop.io, [&]() -> asio::awaitable<void> { readResult = co_await raw->Read(in); }, asio::detached);
    asio::co_spawn(loop.io, [&]() -> asio::awaitable<void> { writeResult = co_await raw->Write(big); }, asio::detached);
    loop.Settle(100ms);
    ASSERT_FALSE(readResult || writeResult);
    a.reset();
    p.client->Close();
    ASSERT_TRUE(loop.RunUntil([&] { return readResult && writeResult; }, 5s));
    EXPECT_EQ(readResult->ec, error_code(Errc::connectionReset));
    EXPECT_TRUE(writeResult->ec);
    EXPECT_EQ(p.client->NumStreams(), 0u);
}

TEST_F(SessionTest, ReadAndWriteDeadlines) {
    auto p = Pair();
    auto [a, b] = OpenAccept(p);
    // A deadline in the past: no waiting.
    b->SetReadDeadline(Clock::now() - 1s);
    EXPECT_EQ(loop.Run(ReadSome(b), 1s).ec, error_code(Errc::timeout));
    // Buffered bytes are returned whatever the deadline.
    loop.Run(a->Write(RandomBytes(3, 1)));
    loop.Settle(50ms);
    EXPECT_EQ(loop.Run(ReadSome(b), 1s).n, 3u);
    // A future deadline ends a wait.
    b->SetReadDeadline(Clock::now() + 100ms);
    EXPECT_EQ(loop.Run(ReadSome(b), 2s).ec, error_code(Errc::timeout));
    // The zero time removes it: the read blocks again until data comes.
    b->SetReadDeadline({});
    std::optional<IoResult> r;
    asio::co_spawn(loop.io, [&]() -> asio::awaitable<void> { r = co_await ReadSome(b); }, asio::detached);
    loop.Settle(200ms);
    EXPECT_FALSE(r);
    loop.Run(a->Write(RandomBytes(1, 1)));
    ASSERT_TRUE(loop.RunUntil([&] { return r.has_value(); }, 2s));
    EXPECT_EQ(r->n, 1u);

    // Writer: fill the window, then a write waits and times out.
    auto [n, ec] = loop.Run(a->Write(RandomBytes(524288 - 4, 2)));
    ASSERT_FALSE(ec);
    a->SetWriteDeadline(Clock::now() + 100ms);
    auto w = loop.Run(a->Write(RandomBytes(10, 2)), 2s);
    EXPECT_EQ(w.ec, error_code(Errc::timeout));
}

// WhenReadable calls back when data comes (or is there already), when the
// stream's input ends and when the stream is reset; not when this end closes.
TEST_F(SessionTest, WhenReadableCallsBackOnDataEndOrReset) {
    auto p = Pair();
    auto [a, b] = OpenAccept(p);
    bool woken = false;
    auto wait = [&](std::shared_ptr<Stream> s) {
        woken = false;
        s->WhenReadable([&woken, s] { woken = true; });
        loop.Settle(50ms);
    };

    wait(b);
    EXPECT_FALSE(woken);
    loop.Run(a->Write(RandomBytes(5, 1)));
    ASSERT_TRUE(loop.RunUntil([&] { return woken; }, 2s));
    wait(b);
    EXPECT_TRUE(woken) << "the bytes are still there";
    EXPECT_EQ(loop.Run(ReadSome(b), 2s).n, 5u);

    wait(b);
    EXPECT_FALSE(woken);
    a->Close();
    ASSERT_TRUE(loop.RunUntil([&] { return woken; }, 2s));
    EXPECT_EQ(loop.Run(ReadSome(b), 2s).ec, error_code(Errc::eof));

    auto [c, d] = OpenAccept(p);
    wait(c);
    EXPECT_FALSE(woken);
    c->Close();
    loop.Settle(50ms);
    EXPECT_FALSE(woken) << "the peer may still send";
    c->Abort();
    ASSERT_TRUE(loop.RunUntil([&] { return woken; }, 2s));
}

// A callback parked on a stream whose session never got to close goes with
// the executor's context, as a pending wait would: what it holds (here the
// stream itself) is let go.
TEST_F(SessionTest, AParkedCallbackGoesWithTheContext) {
    std::weak_ptr<Stream> parked;
    {
        Loop other;
        auto p = MakeSessionPair(other.io, TestConfig(clientLog), TestConfig(serverLog));
        auto a = other.Run(p.client->OpenStream()).value();
        auto b = other.Run(p.server->AcceptStream()).value();
        b->WhenReadable([b] { ADD_FAILURE() << "the stream never became readable"; });
        parked = b;
        other.Settle(20ms);
        // The sessions leave the pair, which would close them as it goes.
        auto client = std::move(p.client);
        auto server = std::move(p.server);
    }
    EXPECT_TRUE(parked.expired());
}

TEST_F(SessionTest, BacklogFullRefusesWithReset) {
    auto serverCfg = TestConfig(serverLog);
    serverCfg->AcceptBacklog = 2;
    auto p = MakeSessionPair(loop.io, TestConfig(clientLog), serverCfg);
    std::vector<std::shared_ptr<Stream>> opened;
    for (int i = 0; i < 3; i++) opened.push_back(loop.Run(p.client->OpenStream()).value());
    auto third = opened[2];
    ASSERT_TRUE(loop.RunUntil([&] { return third->State() == streamState::stateReset; }, 5s));
    EXPECT_EQ(loop.Run(ReadSome(third)).ec, error_code(Errc::connectionReset));
    EXPECT_EQ(loop.Run(third->Write(RandomBytes(1, 1))).ec, error_code(Errc::connectionReset));
    EXPECT_TRUE(serverLog->Contains("[WARN] qesh: backlog exceeded, forcing connection reset"));
    EXPECT_TRUE(serverLog->Contains("[WARN] qesh: frame for missing stream: Vsn:0 Type:1 Flags:1 StreamID:5 Length:0"));
    // The queued streams are still there to accept.
    EXPECT_EQ(loop.Run(p.server->AcceptStream()).value()->StreamID(), 1u);
    EXPECT_EQ(loop.Run(p.server->AcceptStream()).value()->StreamID(), 3u);
    EXPECT_FALSE(p.server->IsClosed());
}

TEST_F(SessionTest, KeepaliveEndsSessionWhosePeerStoppedAnswering) {
    auto cfg = TestConfig(clientLog);
    cfg->KeepAliveInterval = 50ms;
    cfg->ConnectionWriteTimeout = 100ms;
    auto [mine, theirs] = SocketPair(loop.io);  // nobody reads or answers on theirs
    auto [s, err] = Parts(Client(mine, cfg));
    ASSERT_FALSE(err);
    ASSERT_TRUE(loop.RunUntil([&] { return s->IsClosed(); }, 5s));
    EXPECT_EQ(s->ShutdownErr(), error_code(Errc::keepaliveTimeout));
    EXPECT_TRUE(clientLog->Contains("[ERR] qesh: keepalive failed: i/o deadline reached")) << clientLog->All();
}

TEST_F(SessionTest, PingMeasuresRoundTrip) {
    auto p = Pair();
    auto [rtt, ec] = Parts(loop.Run(p.client->Ping()));
    EXPECT_FALSE(ec);
    EXPECT_GT(rtt.count(), 0);
}

TEST_F(SessionTest, ExhaustedIDsRefuseOpensAndRetireTheSessionOnceEmpty) {
    auto cfg = TestConfig(clientLog);
    cfg->KeepAliveInterval = 50ms;
    auto p = MakeSessionPair(loop.io, cfg, TestConfig(serverLog));
    SessionTestAccess::SetNextStreamID(*p.client, 4294967293u);
    auto [a, b] = OpenAccept(p);
    EXPECT_EQ(a->StreamID(), 4294967293u);
    EXPECT_TRUE(p.client->StreamIDExhausted());
    ASSERT_TRUE(loop.RunUntil([&] { return SessionTestAccess::SynInflight(*p.client) == 0; }, 5s));
    EXPECT_EQ(loop.Run(p.client->OpenStream()).error(), error_code(Errc::streamsExhausted));
    EXPECT_EQ(SessionTestAccess::SynInflight(*p.client), 0) << "a refused open gives its slot back";

    // While a stream is registered the session stays up across keepalive rounds.
    loop.Settle(200ms);
    EXPECT_FALSE(p.client->IsClosed());
    a->Close();
    b->Close();
    ASSERT_TRUE(loop.RunUntil([&] { return p.client->IsClosed(); }, 5s));
    EXPECT_TRUE(clientLog->Contains("[INFO] qesh: Stream ID Exhausted Close Session"));
    EXPECT_EQ(p.client->ShutdownErr(), error_code(Errc::sessionShutdown));
}

TEST_F(SessionTest, UnknownCipherFailsOpensWithoutLosingSlots) {
    auto p = MakeSessionPair(loop.io, TestConfig(clientLog, "aes-128-GCM"), TestConfig(serverLog));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(loop.Run(p.client->OpenStream()).error(), error_code(Errc::unknownCipher));
    }
    EXPECT_EQ(SessionTestAccess::SynInflight(*p.client), 0);
}

}  // namespace
}  // namespace vorl::test
