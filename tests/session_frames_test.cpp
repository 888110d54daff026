// A session against a raw peer: the test writes exact frame bytes to one end
// of a socket pair and reads exact bytes back.
#include "support/tunnel_test_io.hpp"
#include "support/mux_fixture.hpp"
#include "vorl/cipher.hpp"

namespace vorl::test {
namespace {

using Bytes = std::vector<uint8_t>;

class RawPeerTest : public ::testing::Test {
protected:
    Loop loop;
    std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
    std::shared_ptr<Session> session;
    std::optional<Session::Socket> raw;

    void Start(bool client, std::shared_ptr<Config> cfg = nullptr) {
        if (!cfg) cfg = TestConfig(log);
        auto [mine, theirs] = SocketPair(loop.io);
        auto [s, err] = Parts(client ? Client(mine, cfg) : Server(mine, cfg));
        ASSERT_FALSE(err);
        session = s;
        raw.emplace(std::move(theirs));
    }
    void TearDown() override {
        if (session) session->Close();
        loop.Settle(10ms);
    }

    // Writes while the session runs, so that large inputs cannot block the test.
    void Send(const Bytes& b) {
        auto task = [&]() -> asio::awaitable<boost::system::error_code> {
            auto [ec, n] = co_await asio::async_write(*raw, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
            co_return ec;
        };
        auto ec = loop.Run(task(), 10s);
        ASSERT_FALSE(ec) << ec.message();
    }
    Bytes Recv(size_t n) {
        auto task = [&]() -> asio::awaitable<Bytes> {
            Bytes b(n);
            auto [ec, got] = co_await asio::async_read(*raw, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
            b.resize(got);
            co_return b;
        };
        return loop.Run(task(), 5s);
    }
    // Waits until the session ended and returns its reason.
    error_code Ended() {
        EXPECT_TRUE(loop.RunUntil([&] { return session->IsClosed(); }, 5s));
        return session->ShutdownErr();
    }
};

TEST_F(RawPeerTest, OpenSendsSynAndAcceptSendsAck) {
    Start(true);
    auto [s, err] = Parts(loop.Run(session->OpenStream()));
    ASSERT_FALSE(err);
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagSYN, 1, 0));

    Send(Frame(typeWindowUpdate, flagSYN, 2, 0));
    auto [in, aerr] = Parts(loop.Run(session->AcceptStream()));
    ASSERT_FALSE(aerr);
    EXPECT_EQ(in->StreamID(), 2u);
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagACK, 2, 0));
}

// An open with first writes sends exactly the frames an open and then those
// writes would: the SYN, then one data frame per piece, in order.
TEST_F(RawPeerTest, FirstWritesFollowTheSynAsFramesOfTheirOwn) {
    Start(true);
    const std::string header = "hdr", body = "first bytes";
    const std::array pieces{std::as_bytes(std::span(header)), std::as_bytes(std::span(body))};
    auto [s, err] = Parts(loop.Run(session->OpenStream(pieces)));
    ASSERT_FALSE(err);
    Bytes want = Frame(typeWindowUpdate, flagSYN, 1, 0);
    for (const std::string& piece : {header, body}) {
        const Bytes frame = Frame(typeData, 0, 1, uint32_t(piece.size()), Bytes(piece.begin(), piece.end()));
        want.insert(want.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(Recv(want.size()), want);
    // The stream goes on as any other.
    Send(Frame(typeWindowUpdate, flagACK, 1, 0));
    EXPECT_EQ(loop.Run(s->Write(std::as_bytes(std::span(body)))).n, body.size());
    EXPECT_EQ(Recv(12 + body.size()), Frame(typeData, 0, 1, uint32_t(body.size()), Bytes(body.begin(), body.end())));
}

// The calls that never wait: TryWrite sends exactly the frame Write would,
// or nothing at all; TryRead gives what is there, nothing while input may
// still come, and the end once the peer's FIN has come.
TEST_F(RawPeerTest, TryWriteSendsWhatWriteWouldOrNothingAndTryReadNeverWaits) {
    Start(true);
    auto [s, err] = Parts(loop.Run(session->OpenStream()));
    ASSERT_FALSE(err);
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagSYN, 1, 0));
    Send(Frame(typeWindowUpdate, flagACK, 1, 0));

    const std::string small = "a small request";
    auto put = s->TryWrite(std::as_bytes(std::span(small)));
    EXPECT_EQ(put.n, small.size());
    EXPECT_FALSE(put.ec);
    EXPECT_EQ(Recv(12 + small.size()), Frame(typeData, 0, 1, uint32_t(small.size()), Bytes(small.begin(), small.end())));

    // More than the window takes: nothing goes, and the next frame is the next Write's.
    const Bytes large(initialStreamWindow, 7);
    put = s->TryWrite(std::as_bytes(std::span(large)));
    EXPECT_EQ(put.n, 0u);
    EXPECT_FALSE(put.ec);
    EXPECT_EQ(loop.Run(s->Write(std::as_bytes(std::span(small)))).n, small.size());
    EXPECT_EQ(Recv(12 + small.size()), Frame(typeData, 0, 1, uint32_t(small.size()), Bytes(small.begin(), small.end())));

    std::array<std::byte, 64> buf{};
    EXPECT_FALSE(s->TryRead(buf).has_value());
    const std::string reply = "reply";
    Send(Frame(typeData, 0, 1, uint32_t(reply.size()), Bytes(reply.begin(), reply.end())));
    ASSERT_TRUE(loop.RunUntil([&] { return s->TryRead({}).has_value(); }, 5s));
    auto got = s->TryRead(buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->ec);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got->n), reply);
    EXPECT_FALSE(s->TryRead(buf).has_value());
    Send(Frame(typeWindowUpdate, flagFIN, 1, 0));
    ASSERT_TRUE(loop.RunUntil([&] { return s->TryRead(buf).has_value(); }, 5s));
    EXPECT_EQ(s->TryRead(buf)->ec, Errc::eof);

    s->Close();
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagFIN, 1, 0));
    EXPECT_EQ(s->TryWrite(std::as_bytes(std::span(small))).ec, Errc::streamClosed);
}

TEST_F(RawPeerTest, LargerWindowIsAnnouncedInTheOpeningFrames) {
    auto cfg = TestConfig(log);
    cfg->MaxStreamWindowSize = 1048576;
    Start(true, cfg);
    ASSERT_TRUE(loop.Run(session->OpenStream()));
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagSYN, 1, 524288));
}

TEST_F(RawPeerTest, PingIsAnsweredWithItsID) {
    Start(false);
    Send(Frame(typePing, flagSYN, 0, 7));
    EXPECT_EQ(Recv(12), (Bytes{0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}));
}

TEST_F(RawPeerTest, SessionEndingInputs) {
    struct Case {
        const char* name;
        Bytes input;
        error_code want;
        const char* logLine;  // nullptr: no log line at all
    };
    const Case cases[] = {
        {"version 1", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, Errc::invalidVersion,
         "[ERR] qesh: Invalid protocol version: 1"},
        {"type 4", {0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Errc::invalidMsgType, nullptr},
        {"go away protocol error", Frame(typeGoAway, 0, 0, 1), Errc::goAwayProtocolError,
         "[ERR] qesh: received protocol error go away"},
        {"go away internal error", Frame(typeGoAway, 0, 0, 2), Errc::goAwayInternalError,
         "[ERR] qesh: received internal error go away"},
        {"go away other", Frame(typeGoAway, 0, 0, 9), Errc::goAwayUnexpected, "[ERR] qesh: received unexpected go away"},
        {"cut inside a header", {0, 0, 0}, Errc::unexpectedEof, "[ERR] qesh: Failed to read header: unexpected EOF"},
        {"end between frames", {}, Errc::eof, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = std::make_shared<CaptureLog>();
        Start(false);
        Send(c.input);
        raw->shutdown(asio::socket_base::shutdown_send);
        EXPECT_EQ(Ended(), c.want);
        EXPECT_EQ(session->ShutdownErr().message(), c.want.message());
        if (c.logLine) {
            EXPECT_TRUE(log->Contains(c.logLine)) << log->All();
        } else {
            EXPECT_EQ(log->All(), "");
        }
        if (c.want != error_code(Errc::eof)) {
            EXPECT_EQ(loop.Run(session->AcceptStream()).error(), c.want) << "the reason reaches Accept";
        }
    }
}

// A TLS record where a frame header belongs: the session says that its peer
// seems to speak TLS, and answers a whole header's worth with a protocol-error
// go-away.
TEST_F(RawPeerTest, ATlsPeerIsNamedAsOne) {
    struct Case {
        const char* name;
        bool client;
        Bytes input;  // the peer ends its sending after it
        error_code want;
        const char* logLine;
        bool goAway;
    };
    const Case cases[] = {
        {"an alert to a client", true, {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46}, Errc::unexpectedEof,
         "[ERR] qesh: the server seems to speak TLS", false},
        {"a hello to a server", false, {0x16, 0x03, 0x01, 0x00, 0xc4, 0x01, 0x00, 0x00, 0xc0, 0x03, 0x03, 0x5a},
         Errc::invalidVersion, "[ERR] qesh: the client seems to speak TLS", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = std::make_shared<CaptureLog>();
        Start(c.client);
        // A client announces nothing until it opens a stream.
        Send(c.input);
        raw->shutdown(asio::socket_base::shutdown_send);
        EXPECT_EQ(Ended(), c.want);
        EXPECT_TRUE(log->Contains(c.logLine)) << log->All();
        if (c.goAway) {
            EXPECT_EQ(Recv(12), Frame(typeGoAway, 0, 0, goAwayProtoErr));
        }
    }
}

// A peer that resets the connection ends the session quietly: the reset is
// told apart by its code, whatever its text.
TEST_F(RawPeerTest, PeerResetEndsTheSessionWithoutALogLine) {
    auto [mine, theirs] = tunnel::test::LoopbackPair(loop.io);
    auto sock = ToSessionSocket(std::move(mine));
    auto [s, err] = Parts(Server(sock, TestConfig(log)));
    ASSERT_FALSE(err);
    session = s;
    theirs.set_option(asio::socket_base::linger(true, 0));
    theirs.close();
    EXPECT_EQ(Ended(), errc::connection_reset);
    EXPECT_EQ(log->All(), "");
}

TEST_F(RawPeerTest, NormalGoAwayRefusesOpensButKeepsStreams) {
    Start(true);
    auto [s, err] = Parts(loop.Run(session->OpenStream()));
    ASSERT_FALSE(err);
    Send(Frame(typeWindowUpdate, flagACK, 1, 0));
    Send(Frame(typeGoAway, 0, 0, 0));
    loop.Settle(50ms);
    EXPECT_EQ(loop.Run(session->OpenStream()).error(), error_code(Errc::remoteGoAway));
    EXPECT_EQ(SessionTestAccess::SynInflight(*session), 0) << "the refusal took no slot";
    Send(Frame(typeData, 0, 1, 2, {'h', 'i'}));
    std::vector<std::byte> buf(10);
    EXPECT_EQ(loop.Run(s->Read(buf)).n, 2u);
    EXPECT_FALSE(session->IsClosed());
}

TEST_F(RawPeerTest, DuplicateSynSendsGoAwayAndEndsSession) {
    Start(false);
    Send(Frame(typeWindowUpdate, flagSYN, 1, 0));
    Send(Frame(typeWindowUpdate, flagSYN, 1, 0));
    EXPECT_EQ(Recv(12), (Bytes{0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(Ended(), error_code(Errc::duplicateStream));
    EXPECT_TRUE(log->Contains("[ERR] qesh: duplicate stream declared"));
}

TEST_F(RawPeerTest, DataForUnknownStreamIsSkippedExactly) {
    Start(false);
    Bytes payload(100, 0xAB);
    Send(Frame(typeData, 0, 9, 100, payload));
    Send(Frame(typePing, flagSYN, 0, 42));
    EXPECT_EQ(Recv(12), Frame(typePing, flagACK, 0, 42)) << "the frame after the skipped payload was read";
    EXPECT_TRUE(log->Contains("[WARN] qesh: Discarding data for stream: 9"));
    EXPECT_FALSE(session->IsClosed());
}

TEST_F(RawPeerTest, InputEndingInsideASkippedPayloadEndsTheSession) {
    Start(false);
    Send(Frame(typeData, 0, 9, 100, Bytes(40, 0xAB)));
    // The session takes what came and waits for the rest; only then does the
    // input end, so that the end reaches a read already waiting.
    loop.Settle(10ms);
    raw->shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(Ended(), error_code(Errc::eof)) << "the read after the failed skip saw the end of input again";
    EXPECT_TRUE(log->Contains("[ERR] qesh: Failed to discard data: unexpected EOF"));
}

TEST_F(RawPeerTest, OversizedFrameIsRefusedBeforeItsPayload) {
    Start(false);
    Send(Frame(typeWindowUpdate, flagSYN, 1, 0));
    Send(Frame(typeData, 0, 1, 5242881));
    EXPECT_EQ(Recv(12), Frame(typeGoAway, 0, 0, 1));
    EXPECT_EQ(Ended(), error_code(Errc::frameTooBig));
}

TEST_F(RawPeerTest, FrameOverTheWindowIsRefusedWhole) {
    Start(false);
    Send(Frame(typeWindowUpdate, flagSYN, 1, 0));
    // 5242880 passes the size check although it is larger than the window:
    // it is logged and refused before its payload is read.
    Send(Frame(typeData, 0, 1, 5242880));
    EXPECT_EQ(Ended(), error_code(Errc::recvWindowExceeded));
    EXPECT_TRUE(log->Contains("[ERR] qesh: receive window exceeded (stream: 1, remain: 524288, recv: 5242880)"));
    EXPECT_EQ(Recv(12), Frame(typeGoAway, 0, 0, 1));
}

// Data frames are taken up to the stream's receive window and not a byte
// beyond: a frame over what is left ends the session as a protocol error and
// leaves nothing of itself buffered, however much of the window is left.
TEST_F(RawPeerTest, DataBeyondTheReceiveWindowEndsTheSession) {
    struct Case {
        const char* name;
        std::vector<uint32_t> frames;  // data frame lengths, in order
        size_t buffered;               // bytes the stream then holds
        const char* logLine;           // nullptr: the session goes on
    };
    const Case cases[] = {
        {"exactly the window", {524288}, 524288, nullptr},
        {"the window in two frames", {524287, 1}, 524288, nullptr},
        {"one byte over the whole window", {524289}, 0,
         "[ERR] qesh: receive window exceeded (stream: 1, remain: 524288, recv: 524289)"},
        {"one byte over what is left", {524287, 2}, 524287,
         "[ERR] qesh: receive window exceeded (stream: 1, remain: 1, recv: 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = std::make_shared<CaptureLog>();
        Start(false);
        Send(Frame(typeWindowUpdate, flagSYN, 1, 0));
        auto [s, err] = Parts(loop.Run(session->AcceptStream()));
        ASSERT_FALSE(err);
        EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagACK, 1, 0));
        // Headers go alone: a refused frame's payload is never read, and
        // writing it would wait on a session that has closed.
        for (size_t i = 0; i < c.frames.size(); i++) {
            const bool last = i + 1 == c.frames.size();
            if (last && c.logLine) {
                Send(Frame(typeData, 0, 1, c.frames[i]));
            } else {
                Send(Frame(typeData, 0, 1, c.frames[i], Bytes(c.frames[i], uint8_t(i + 1))));
            }
        }
        if (c.logLine) {
            EXPECT_EQ(Recv(12), Frame(typeGoAway, 0, 0, goAwayProtoErr));
            EXPECT_EQ(Ended(), error_code(Errc::recvWindowExceeded));
            EXPECT_TRUE(log->Contains(c.logLine)) << log->All();
        } else {
            Send(Frame(typePing, flagSYN, 0, 1));
            EXPECT_EQ(Recv(12), Frame(typePing, flagACK, 0, 1)) << "every frame was taken";
            EXPECT_FALSE(session->IsClosed());
        }
        // Reads what the stream holds. Once the session has ended, reads go on
        // past the errors that come with the last bytes, up to an empty one.
        std::vector<std::byte> buf(64 * 1024);
        size_t got = 0;
        for (int i = 0; i < 64 && (c.logLine || got < c.buffered); i++) {
            const size_t n = loop.Run(s->Read(buf), 5s).n;
            got += n;
            if (n == 0) break;
        }
        EXPECT_EQ(got, c.buffered);
        session->Close();
        loop.Settle(10ms);
    }
}

TEST_F(RawPeerTest, OverrunWindowIsNotReopenedBeyondItsSize) {
    Start(false);
    Send(Frame(typeWindowUpdate, flagSYN, 1, 0));
    auto [s, err] = Parts(loop.Run(session->AcceptStream()));
    ASSERT_FALSE(err);
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagACK, 1, 0));
    // A frame that takes the whole window; reading it back must not grant the
    // peer more than the window's size in total.
    Bytes big(524288, 7);
    Send(Frame(typeData, 0, 1, uint32_t(big.size()), big));
    std::vector<std::byte> buf(64 * 1024);
    size_t read = 0;
    while (read < big.size()) read += loop.Run(s->Read(buf)).n;
    // The only update comes once the buffer has drained below the window; it
    // grants at most the window's size.
    auto update = Recv(12);
    header h;
    std::copy(update.begin(), update.end(), h.b.begin());
    EXPECT_EQ(h.MsgType(), typeWindowUpdate);
    EXPECT_LE(h.Length(), 524288u) << "a wrapped-around grant lets the peer send without bound";
    EXPECT_FALSE(session->IsClosed());
}

TEST_F(RawPeerTest, UnexpectedFinEndsSession) {
    Start(false);
    Send(Frame(typeWindowUpdate, flagSYN, 1, 0));
    Send(Frame(typeWindowUpdate, flagFIN, 1, 0));
    Send(Frame(typeWindowUpdate, flagFIN, 1, 0));
    EXPECT_EQ(Ended(), error_code(Errc::unexpectedFlag));
    EXPECT_TRUE(log->Contains("[ERR] qesh: unexpected FIN flag in state 5"));
}

TEST_F(RawPeerTest, SecondAckIsLoggedAndChangesNothing) {
    Start(true);
    auto [s, err] = Parts(loop.Run(session->OpenStream()));
    ASSERT_FALSE(err);
    Send(Frame(typeWindowUpdate, flagACK, 1, 0));
    Send(Frame(typeWindowUpdate, flagACK, 1, 0));
    loop.Settle(50ms);
    EXPECT_EQ(s->State(), streamState::stateEstablished);
    EXPECT_TRUE(log->Contains("[ERR] qesh: established stream without inflight SYN (no tracking entry)"));
    EXPECT_TRUE(log->Contains("[ERR] qesh: established stream without inflight SYN (didn't have semaphore)"));
}

TEST_F(RawPeerTest, PlainPayloadCutShortStaysReadable) {
    Start(false);
    Send(Frame(typeWindowUpdate, flagSYN, 1, 0));
    auto [s, err] = Parts(loop.Run(session->AcceptStream()));
    ASSERT_FALSE(err);
    Send(Frame(typeData, 0, 1, 10, {'a', 'b', 'c'}));
    raw->shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(Ended(), error_code(Errc::eof)) << "the next header read finds the end";
    auto got = loop.Run(ReadAll(*s, 10));
    EXPECT_EQ(got.size(), 3u);
}

TEST_F(RawPeerTest, TamperedSealedPayloadDeliversNothingAndEndsSession) {
    auto cfg = TestConfig(log, "aes-128-gcm");
    Start(false, cfg);
    auto sealer = NewBlockCipher("aes-128-gcm", cfg->getKey(), 1);
    ASSERT_TRUE(sealer);
    Bytes good, bad;
    ASSERT_FALSE((*sealer)->Encrypt(Bytes{'o', 'k'}, good));
    ASSERT_FALSE((*sealer)->Encrypt(Bytes{'n', 'o'}, bad));
    bad[0] ^= 1;

    Send(Frame(typeWindowUpdate, flagSYN, 1, 0));
    auto [s, err] = Parts(loop.Run(session->AcceptStream()));
    ASSERT_FALSE(err);
    Send(Frame(typeData, 0, 1, uint32_t(good.size()), good));
    Send(Frame(typeData, 0, 1, uint32_t(bad.size()), bad));
    EXPECT_FALSE(Ended() == error_code{});
    EXPECT_TRUE(log->Contains("[ERR] qesh: Failed to read stream data: ")) << log->All();
    auto got = loop.Run(ReadAll(*s, 100));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), "ok")
        << "only the authenticated frame reaches the reader";
}

// A peer that stops reading: the Write gives up after ConnectionWriteTimeout,
// the session stays up, and the frame it had queued still arrives whole with
// the bytes it was given, although the writer's buffer changed meanwhile.
TEST_F(RawPeerTest, WriteToStalledPeerTimesOutButItsFrameArrivesWhole) {
    auto cfg = TestConfig(log);
    cfg->ConnectionWriteTimeout = 300ms;
    cfg->EnableKeepAlive = false;
    Start(true, cfg);
    auto [s, err] = Parts(loop.Run(session->OpenStream()));
    ASSERT_FALSE(err);
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagSYN, 1, 0));

    // One full window: more than the socket pair buffers.
    auto data = RandomBytes(initialStreamWindow, 3);
    const auto sent = data;
    auto w = loop.Run(s->Write(data), 5s);
    EXPECT_EQ(w.ec, error_code(Errc::connectionWriteTimeout));
    EXPECT_EQ(w.n, 0u) << "an unconfirmed frame is not counted";
    EXPECT_FALSE(session->IsClosed());
    std::fill(data.begin(), data.end(), std::byte{0});

    auto got = Recv(headerSize + initialStreamWindow);
    ASSERT_EQ(got.size(), headerSize + initialStreamWindow);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + headerSize), Frame(typeData, 0, 1, initialStreamWindow));
    EXPECT_TRUE(std::equal(got.begin() + headerSize, got.end(), reinterpret_cast<const uint8_t*>(sent.data())))
        << "the payload is the one written, not the buffer's later contents";
}

// A write the connection refuses ends the session with that error, which the
// writing stream gets too.
TEST_F(RawPeerTest, WriteErrorEndsSessionAndReachesTheWriter) {
    Start(true);
    auto [s, err] = Parts(loop.Run(session->OpenStream()));
    ASSERT_FALSE(err);
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagSYN, 1, 0));
    raw->shutdown(asio::socket_base::shutdown_receive);

    std::vector<std::byte> data(10, std::byte{1});
    auto w = loop.Run(s->Write(data));
    EXPECT_TRUE(w.ec == errc::broken_pipe) << w.ec.message();
    auto reason = Ended();
    EXPECT_TRUE(reason == errc::broken_pipe) << reason.message();
    EXPECT_TRUE(log->Contains("[ERR] qesh: Failed to write header: broken pipe")) << log->All();
}

// An open and an accept whose first frame times out leave no state behind:
// the stream leaves the table and the in-flight set, the peer gets a RST after
// the frame, and the peer's late ACK gives no SYN slot back a second time.
TEST_F(RawPeerTest, FailedOpenAndAcceptLeaveNoState) {
    auto cfg = TestConfig(log);
    cfg->ConnectionWriteTimeout = 300ms;
    cfg->EnableKeepAlive = false;
    Start(true, cfg);
    auto [s, err] = Parts(loop.Run(session->OpenStream()));
    ASSERT_FALSE(err);
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagSYN, 1, 0));
    Send(Frame(typeWindowUpdate, flagACK, 1, 0));
    // The peer stops reading; one full window stalls the connection.
    EXPECT_EQ(loop.Run(s->Write(RandomBytes(initialStreamWindow, 3)), 5s).ec,
              error_code(Errc::connectionWriteTimeout));

    EXPECT_EQ(loop.Run(session->OpenStream(), 5s).error(), error_code(Errc::connectionWriteTimeout));
    Send(Frame(typeWindowUpdate, flagSYN, 2, 0));
    EXPECT_EQ(loop.Run(session->AcceptStream(), 5s).error(), error_code(Errc::connectionWriteTimeout));
    EXPECT_EQ(session->NumStreams(), 1u) << "only the stream that was handed out";
    EXPECT_EQ(SessionTestAccess::InflightCount(*session), 0u);
    EXPECT_EQ(SessionTestAccess::SynInflight(*session), 0);

    // The peer reads again: each first frame still arrives, a RST behind it.
    EXPECT_EQ(Recv(headerSize + initialStreamWindow).size(), headerSize + initialStreamWindow);
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagSYN, 3, 0));
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagRST, 3, 0));
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagACK, 2, 0));
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagRST, 2, 0));

    // The ACK the peer sent before it saw the RST comes late, for a stream
    // that is no longer there.
    Send(Frame(typeWindowUpdate, flagACK, 3, 0));
    ASSERT_TRUE(loop.RunUntil(
        [&] { return log->Contains("[WARN] qesh: frame for missing stream: Vsn:0 Type:1 Flags:2 StreamID:3"); }, 5s));
    auto [next, nerr] = Parts(loop.Run(session->OpenStream()));
    ASSERT_FALSE(nerr);
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagSYN, 5, 0));
    EXPECT_EQ(SessionTestAccess::SynInflight(*session), 1) << "the late ACK released nothing";
    Send(Frame(typeWindowUpdate, flagACK, 5, 0));
    ASSERT_TRUE(loop.RunUntil([&] { return SessionTestAccess::InflightCount(*session) == 0; }, 5s));
    EXPECT_EQ(SessionTestAccess::SynInflight(*session), 0);
    EXPECT_EQ(session->NumStreams(), 2u);
    EXPECT_EQ(log->All().find("[ERR]"), std::string::npos) << log->All();
}

// However many SYNs come, the session holds at most MaxStreams streams; the
// ones over the cap are refused with RST, and the session goes on serving the
// streams it holds and, once one of them is gone, takes a new one.
TEST_F(RawPeerTest, SynsOverTheStreamCapAreReset) {
    constexpr uint32_t cap = 4;
    constexpr uint32_t syns = 100000;
    auto cfg = TestConfig(log);
    cfg->MaxStreams = cap;
    cfg->EnableKeepAlive = false;
    Start(false, cfg);

    // The peer reads the refusals while it sends, as the session waits for
    // room to send them.
    Bytes flood;
    flood.reserve(size_t(syns) * headerSize);
    for (uint32_t i = 0; i < syns; i++) {
        auto f = Frame(typeWindowUpdate, flagSYN, 2 * i + 1, 0);
        flood.insert(flood.end(), f.begin(), f.end());
    }
    Bytes refusals((syns - cap) * headerSize);
    bool written = false, read = false;
    asio::co_spawn(loop.io, asio::async_write(*raw, asio::buffer(flood), asio::as_tuple(asio::use_awaitable)),
                   [&](std::exception_ptr, auto) { written = true; });
    asio::co_spawn(loop.io, asio::async_read(*raw, asio::buffer(refusals), asio::as_tuple(asio::use_awaitable)),
                   [&](std::exception_ptr, auto) { read = true; });
    size_t most = 0;
    ASSERT_TRUE(loop.RunUntil(
        [&] {
            most = std::max(most, session->NumStreams());
            return written && read;
        },
        120s));
    EXPECT_EQ(most, cap);
    bool allResets = true;
    for (uint32_t i = cap; i < syns && allResets; i++) {
        Bytes got(refusals.begin() + (i - cap) * headerSize, refusals.begin() + (i - cap + 1) * headerSize);
        allResets = got == Frame(typeWindowUpdate, flagRST, 2 * i + 1, 0);
        EXPECT_TRUE(allResets) << "refusal of SYN " << i;
    }
    EXPECT_TRUE(log->Contains("[WARN] qesh: stream limit reached, forcing connection reset"));

    // The streams held are served.
    auto [s, err] = Parts(loop.Run(session->AcceptStream()));
    ASSERT_FALSE(err);
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagACK, 1, 0));
    Send(Frame(typeData, 0, 1, 2, {'h', 'i'}));
    EXPECT_EQ(loop.Run(ReadAll(*s, 2)).size(), 2u);
    // Closed at both ends, stream 1 leaves room for one more.
    s->Close();
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagFIN, 1, 0));
    Send(Frame(typeWindowUpdate, flagFIN, 1, 0));
    ASSERT_TRUE(loop.RunUntil([&] { return session->NumStreams() == cap - 1; }, 5s));
    Send(Frame(typeWindowUpdate, flagSYN, 2 * syns + 1, 0));
    Send(Frame(typeWindowUpdate, flagSYN, 2 * syns + 3, 0));
    EXPECT_EQ(Recv(12), Frame(typeWindowUpdate, flagRST, 2 * syns + 3, 0));
    EXPECT_EQ(session->NumStreams(), cap);
    EXPECT_FALSE(session->IsClosed());
}

// Peers that break the rules in ways that would cost this end memory without
// bound; the session code is the same at both ends, each case runs at both.
class HostilePeerTest : public RawPeerTest, public ::testing::WithParamInterface<bool> {};

// Pings sent by a peer that reads nothing: the replies waiting to be sent stay
// bounded, the session ends as a protocol error once none has left for the
// write time-out, and another session on the same thread goes on being served.
TEST_P(HostilePeerTest, PingFloodWithoutReadingEndsTheSession) {
    auto cfg = TestConfig(log);
    cfg->ConnectionWriteTimeout = 500ms;
    Start(GetParam(), cfg);
    auto other = MakeSessionPair(loop.io, TestConfig(log), TestConfig(log));
    // Far more replies than the socket pair's buffers hold.
    constexpr uint32_t pings = 100000;
    Bytes flood;
    flood.reserve(size_t(pings) * headerSize);
    for (uint32_t i = 0; i < pings; i++) {
        auto f = Frame(typePing, flagSYN, 0, i);
        flood.insert(flood.end(), f.begin(), f.end());
    }
    bool written = false;
    asio::co_spawn(loop.io, asio::async_write(*raw, asio::buffer(flood), asio::as_tuple(asio::use_awaitable)),
                   [&](std::exception_ptr, auto) { written = true; });
    size_t most = 0;
    ASSERT_TRUE(loop.RunUntil(
        [&] {
            most = std::max(most, SessionTestAccess::QueuedFrames(*session));
            return session->IsClosed();
        },
        20s));
    EXPECT_EQ(session->ShutdownErr(), error_code(Errc::pingFlood));
    EXPECT_TRUE(log->Contains("[ERR] qesh: too many unanswered pings"));
    EXPECT_LE(most, 2 * 64 + 1u) << "the send queue's capacity, the unsent replies and the go-away";
    ASSERT_TRUE(loop.RunUntil([&] { return written; }, 5s));

    auto echo = [&]() -> asio::awaitable<std::vector<std::byte>> {
        auto [out, oerr] = Parts(co_await other.client->OpenStream());
        auto [in, ierr] = Parts(co_await other.server->AcceptStream());
        if (oerr || ierr) co_return std::vector<std::byte>{};
        auto w = co_await out->Write(RandomBytes(100, 1));
        EXPECT_FALSE(w.ec);
        co_return co_await ReadAll(*in, 100);
    };
    EXPECT_EQ(loop.Run(echo(), 5s), RandomBytes(100, 1));
}

// A WindowUpdate that would take the send window past 2^32-1 bytes ends the
// session as a protocol error; one that reaches the largest window exactly is
// taken.
TEST_P(HostilePeerTest, WindowUpdateOverflowingTheSendWindowEndsTheSession) {
    Start(GetParam());
    Send(Frame(typeWindowUpdate, flagSYN, 1, 0));
    Send(Frame(typeWindowUpdate, 0, 1, UINT32_MAX - initialStreamWindow));
    Send(Frame(typePing, flagSYN, 0, 1));
    EXPECT_EQ(Recv(12), Frame(typePing, flagACK, 0, 1)) << "the largest window is taken";
    EXPECT_FALSE(session->IsClosed());

    Send(Frame(typeWindowUpdate, 0, 1, 1));
    EXPECT_EQ(Recv(12), Frame(typeGoAway, 0, 0, goAwayProtoErr));
    EXPECT_EQ(Ended(), error_code(Errc::sendWindowOverflow));
    EXPECT_TRUE(log->Contains("[ERR] qesh: send window overflow (stream: 1, window: 4294967295, delta: 1)"))
        << log->All();
}

// Frames for streams that don't exist, sent as fast as the sessions take
// them, by one peer or spread over many sessions of one Config: the log grows
// by a few lines a second, not by a line a frame.
TEST(PeerFlood, LinesForMissingStreamsAreHeldAcrossSessions) {
    struct Case {
        const char* name;
        size_t sessions;
        Bytes frame;
    };
    const Case cases[] = {
        {"window updates, one session", 1, Frame(typeWindowUpdate, 0, 5, 1)},
        {"window updates over 20 sessions", 20, Frame(typeWindowUpdate, 0, 5, 1)},
        {"data, one session", 1, Frame(typeData, 0, 9, 1, {0})},
        {"data over 20 sessions", 20, Frame(typeData, 0, 9, 1, {0})},
    };
    constexpr size_t frames = 20000;
    // Unlimited, the 20000 lines make 1.3 to 2 MB.
    constexpr size_t boundBytes = 16 * 1024;
    for (const auto& c : cases) {
        Loop loop;
        auto log = std::make_shared<CaptureLog>();
        auto cfg = TestConfig(log);
        std::vector<std::shared_ptr<Session>> sessions;
        std::vector<Session::Socket> raws;
        for (size_t i = 0; i < c.sessions; i++) {
            auto [mine, theirs] = SocketPair(loop.io);
            auto [s, err] = Parts(Server(mine, cfg));
            ASSERT_FALSE(err) << c.name;
            sessions.push_back(s);
            raws.push_back(std::move(theirs));
        }
        Bytes flood;
        for (size_t i = 0; i < frames / c.sessions; i++) flood.insert(flood.end(), c.frame.begin(), c.frame.end());
        // A ping behind the flood: its answer shows every frame was taken.
        const Bytes ping = Frame(typePing, flagSYN, 0, 42);
        flood.insert(flood.end(), ping.begin(), ping.end());
        size_t answered = 0;
        auto peer = [&](Session::Socket& raw) -> asio::awaitable<void> {
            auto [wec, wn] = co_await asio::async_write(raw, asio::buffer(flood), asio::as_tuple(asio::use_awaitable));
            Bytes answer(12);
            auto [rec, rn] = co_await asio::async_read(raw, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
            if (!wec && !rec && answer == Frame(typePing, flagACK, 0, 42)) answered++;
        };
        std::vector<asio::awaitable<void>> peers;
        for (auto& raw : raws) peers.push_back(peer(raw));
        loop.Run(All(std::move(peers)), 60s);
        EXPECT_EQ(answered, c.sessions) << c.name;
        const std::string all = log->All();
        EXPECT_LE(all.size(), boundBytes) << c.name << ": " << all.substr(0, 400);
        EXPECT_NE(all.find("qesh: "), std::string::npos) << c.name << ": the first lines are written";
        for (auto& s : sessions) EXPECT_FALSE(s->IsClosed()) << c.name;
        for (auto& s : sessions) s->Close();
        loop.Settle(10ms);
    }
}

INSTANTIATE_TEST_SUITE_P(Roles, HostilePeerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Client" : "Server"; });

}  // namespace
}  // namespace vorl::test
