// The session's protocol core driven with plain calls: bytes in, replies,
// errors, stream states and windows out. No sockets, no executor.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/mux_fixture.hpp"
#include "vorl/cipher.hpp"
#include "vorl/core.hpp"

namespace vorl::test {
namespace {

using Bytes = std::vector<uint8_t>;
using S = streamState;
using E = StreamEvent;

// The parts go back to back with nothing between them, so a test that joins frames gets exactly
// the byte stream a connection would carry.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Takes everything buffered out of the stream, so a second call would return an empty string. It
// does not hand the window back: that happens only when WindowUpdate is called.
std::string Drain(StreamRecord& s) {
    std::string out(s.recv.Len(), '\0');
    s.recv.ReadInto(std::as_writable_bytes(std::span(out)));
    return out;
}

// A core with a captured log; feeds bytes the way the session's reader does.
struct Peer {
    // The order of these members matters: they are initialised as declared, cfg is built from log,
    // and core is built from *cfg. Moving core above cfg would make it read a pointer that is not
    // yet set.
    std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
    std::shared_ptr<Config> cfg;
    Core core;
    std::vector<Reply> replies;

    // The tune callback changes the config before the core is constructed from it, so a test can
    // set bounds such as AcceptBacklog that hold from the first frame. A null callback leaves the
    // test config as it is.
    explicit Peer(bool client = false, std::string cipher = "", std::function<void(Config&)> tune = nullptr)
        : cfg(makeConfig(log, std::move(cipher), tune)), core(*cfg, client) {}

    static std::shared_ptr<Config> makeConfig(std::shared_ptr<CaptureLog> log, std::string cipher,
                                              const std::function<void(Config&)>& tune) {
        auto c = TestConfig(std::move(log), std::move(cipher));
        if (tune) tune(*c);
        return c;
    }

    // Feeds one piece; every reply asked for is taken (as if sent) and the
    // frame's handling resumed.
    void Feed(std::span<const uint8_t> piece) {
        // pos counts the bytes the core has taken so far. Receive may stop early because it wants
        // a reply sent, so the loop calls it again with the rest, which may be empty, until it
        // stops with neither a reply nor a failure.
        size_t pos = 0;
        for (int round = 0; round < 1000; round++) {
            pos += core.Receive(piece.subspan(pos));
            Reply r = core.TakeReply();
            // The reply is stored before the failure check, because a core that fails can still
            // leave a go-away to send. Returning first would lose the very reply the error tests
            // look for.
            if (r.kind != Reply::none) replies.push_back(r);
            if (core.Failed()) return;
            if (r.kind == Reply::none) {
                // With no reply asked for and no failure, the whole piece must have been consumed.
                // A fatal assertion here leaves only Feed, so the calling test carries on with its
                // own checks.
                ASSERT_EQ(pos, piece.size()) << "the core stopped without a reason";
                return;
            }
        }
        FAIL() << "the core kept asking for replies";
    }
    void Feed(const Bytes& b) { Feed(std::span<const uint8_t>(b)); }

    bool Logged(std::string_view text) const { return log->Contains(text); }
};

// A peer's conversation on one stream: open, data, a ping, more data, a window
// grant and its FIN.
Bytes Conversation() {
    // The peer opens stream 1 with a SYN on a window update, and the ping sits between two data
    // frames to show that a reply in the middle does not disturb the stream. The data adds up to 5
    // + 3 = 8 bytes, the grant to 100.
    return Cat({Frame(typeWindowUpdate, flagSYN, 1, 0), Frame(typeData, 0, 1, 5, Text("hello")),
                Frame(typePing, flagSYN, 0, 7), Frame(typeData, 0, 1, 3, Text("abc")),
                Frame(typeWindowUpdate, 0, 1, 100), Frame(typeData, flagFIN, 1, 0)});
}

// Checks the whole outcome of Conversation on one core. The how text names the cut in each
// message, since the same checks run once for every way of splitting the input.
void ExpectConversationSeen(Peer& p, const std::string& how) {
    ASSERT_FALSE(p.core.Failed()) << how << ": " << p.core.Failed().message();
    auto s = p.core.TakeAccepted();
    ASSERT_TRUE(s) << how;
    EXPECT_EQ(s->id, 1u) << how;
    EXPECT_EQ(Drain(*s), "helloabc") << how;
    // Only the peer has sent its FIN, so the stream is half closed and our side could still write.
    EXPECT_EQ(s->state, S::stateRemoteClosed) << how;
    EXPECT_EQ(s->sendWindow, initialStreamWindow + 100) << how;
    // Drain has already emptied the buffer, yet the window is still 524288 - 8 = 524280. Reading
    // alone grants nothing; the window grows again only through WindowUpdate.
    EXPECT_EQ(s->recvWindow, initialStreamWindow - 8) << how;
    ASSERT_EQ(p.replies.size(), 1u) << how;
    EXPECT_EQ(p.replies[0].kind, Reply::pingReply) << how;
    // The answer must carry the ping's own value, 7, with the ACK flag in place of SYN, compared
    // byte for byte as it would go out.
    EXPECT_EQ(Bytes(p.replies[0].hdr.b.begin(), p.replies[0].hdr.b.end()), Frame(typePing, flagACK, 0, 7)) << how;
}

// Frames arrive cut anywhere: in two pieces at every byte boundary, and one
// byte at a time. What the core makes of them never depends on the cut.
TEST(CoreReceive, FramesSplitAnywhereGiveTheSameResult) {
    const Bytes all = Conversation();
    // The bounds include 0 and all.size(), where one of the two pieces is empty. That also checks
    // that feeding nothing is accepted and changes nothing.
    for (size_t cut = 0; cut <= all.size(); cut++) {
        Peer p;
        p.Feed(std::span(all).first(cut));
        p.Feed(std::span(all).subspan(cut));
        ExpectConversationSeen(p, "cut at " + std::to_string(cut));
    }
    Peer p;
    for (size_t i = 0; i < all.size(); i++) p.Feed(std::span(all).subspan(i, 1));
    ExpectConversationSeen(p, "byte by byte");
}

// Sealed payloads are opened once whole, however they arrive.
TEST(CoreReceive, SealedFramesSplitAnywhereOpen) {
    // This core is fed nothing; it is here for its config, which supplies the key. The payload
    // must be sealed with the same key the receiving cores are configured with, or they could not
    // open it.
    Peer probe(false, "aes-128-gcm");
    auto cipher = NewBlockCipher("aes-128-gcm", probe.cfg->getKey(), 1);
    ASSERT_TRUE(cipher);
    Bytes sealed;
    ASSERT_FALSE((*cipher)->Encrypt(Text("secret"), sealed));
    // The length in the header is that of the sealed bytes, not of the six bytes of plain text,
    // because the receiver has to know how much to collect before it can open the payload.
    const Bytes all = Cat({Frame(typeWindowUpdate, flagSYN, 1, 0), Frame(typeData, 0, 1, uint32_t(sealed.size()), sealed)});
    for (size_t cut = 0; cut <= all.size(); cut++) {
        Peer p(false, "aes-128-gcm");
        p.Feed(std::span(all).first(cut));
        p.Feed(std::span(all).subspan(cut));
        ASSERT_FALSE(p.core.Failed()) << "cut at " << cut;
        auto s = p.core.TakeAccepted();
        ASSERT_TRUE(s);
        // A cut inside the sealed payload must leave the core waiting for the remainder rather
        // than trying to open a part, which could not be authenticated.
        EXPECT_EQ(Drain(*s), "secret") << "cut at " << cut;
    }
}

// A large payload may be read straight into its stream; the core goes on with
// the bytes that follow.
TEST(CoreReceive, DirectRoomTakesTheRestOfALargePayload) {
    Peer p;
    const Bytes payload(200000, 0x5A);
    // The header announces 200000 bytes but only 1000 follow, so the core is left in the middle of
    // the payload with 199000 bytes still to come.
    p.Feed(Cat({Frame(typeWindowUpdate, flagSYN, 1, 0), Frame(typeData, 0, 1, 200000), Bytes(1000, 0x5A)}));
    auto room = p.core.DirectRoom(64 * 1024);
    // The room covers the entire remainder, 200000 - 1000 = 199000 bytes, which is more than the
    // 65536 passed in. The argument is therefore not an upper limit on what is returned.
    ASSERT_EQ(room.size(), 199000u);
    std::fill(room.begin(), room.end(), 0x5A);
    // Writing into the room is not enough: DirectFilled tells the core how many bytes were put
    // there, and with that the payload counts as received.
    p.core.DirectFilled(room.size());
    EXPECT_TRUE(p.core.DirectRoom(1).empty()) << "the payload is complete";
    // The ping shows that the core is back at a frame boundary. If it still expected payload,
    // these twelve bytes would land in the stream and no reply would come.
    p.Feed(Frame(typePing, flagSYN, 0, 3));
    auto s = p.core.TakeAccepted();
    EXPECT_EQ(s->recv.Len(), 200000u);
    EXPECT_EQ(p.replies.size(), 1u);
}

// ---- windows ----

TEST(CoreWindows, GrantsFollowWhatWasReadOut) {
    // A grant is due once it would be at least half of the 524288-byte window. After 300000
    // received the window is 224288. Reading out 200000 leaves 100000 buffered, so the grant would
    // be 524288 - 224288 - 100000 = 200000, below 262144, and none is made. Reading out 262144
    // leaves 37856 buffered and the grant is exactly 262144.
    struct Case {
        uint32_t received;
        uint32_t readOut;
        bool due;
        uint32_t delta;
    } cases[] = {
        {0, 0, false, 0},
        {300000, 0, false, 0},             // all of it buffered: nothing to grant
        {300000, 200000, false, 0},        // less than half the window free
        {300000, 262144, true, 262144},    // half the window: granted
        {300000, 300000, true, 300000},
        {524288, 524288, true, 524288},
    };
    for (const auto& c : cases) {
        Peer p;
        p.Feed(Frame(typeWindowUpdate, flagSYN, 1, 0));
        auto s = p.core.TakeAccepted();
        header ack;
        // The first update for an accepted stream carries the ACK and goes whatever its delta. It
        // has to be taken here, otherwise the call further down would return true for that reason
        // alone and the rows that expect no grant would fail.
        ASSERT_TRUE(p.core.WindowUpdate(*s, ack)) << "the accept's ACK always goes";
        EXPECT_EQ(ack.Flags(), flagACK);
        // For the row with nothing received no frame is sent at all, rather than an empty data
        // frame.
        if (c.received) p.Feed(Frame(typeData, 0, 1, c.received, Bytes(c.received, 1)));
        ASSERT_FALSE(p.core.Failed());
        std::vector<std::byte> out(c.readOut);
        EXPECT_EQ(s->recv.ReadInto(out), c.readOut);
        header h;
        EXPECT_EQ(p.core.WindowUpdate(*s, h), c.due) << c.received << "/" << c.readOut;
        // When no update is due, the header is not looked at, since its contents mean nothing
        // then.
        if (!c.due) continue;
        EXPECT_EQ(h.Length(), c.delta);
        EXPECT_EQ(h.Flags(), 0) << "the ACK went with the first frame";
        // This is the rule behind the deltas: the peer may send only what still fits beside the
        // unread bytes. For the row that reads 262144, the window becomes 224288 + 262144 =
        // 486432, and with 37856 still buffered that makes 524288.
        EXPECT_EQ(s->recvWindow + s->recv.Len(), initialStreamWindow) << "window and buffer fill the maximum";
    }
}

// The two data frames consist of a header alone, so the refusal must come from the announced
// length, before any payload arrives. The first asks for one byte more than the window, 524289
// against 524288. The grant row would take the send window from 524288 past what 32 bits can hold.
TEST(CoreWindows, FramesBeyondTheWindowOrSizeEndTheSession) {
    struct Case {
        const char* name;
        Bytes input;
        Errc want;
        const char* line;  // logged, or empty
    } cases[] = {
        {"over the window", Frame(typeData, 0, 1, initialStreamWindow + 1), Errc::recvWindowExceeded,
         "[ERR] qesh: receive window exceeded (stream: 1, remain: 524288, recv: 524289)"},
        {"over the size bound", Frame(typeData, 0, 1, maxFrameLength + 1), Errc::frameTooBig, ""},
        {"window grant overflowing", Frame(typeWindowUpdate, 0, 1, UINT32_MAX), Errc::sendWindowOverflow,
         "[ERR] qesh: send window overflow (stream: 1, window: 524288, delta: 4294967295)"},
    };
    for (const auto& c : cases) {
        Peer p;
        p.Feed(Cat({Frame(typeWindowUpdate, flagSYN, 1, 0), c.input}));
        EXPECT_EQ(p.core.Failed(), error_code(c.want)) << c.name;
        // This check is fatal because back() on an empty vector is undefined behaviour.
        ASSERT_FALSE(p.replies.empty()) << c.name;
        EXPECT_EQ(p.replies.back().kind, Reply::goAway) << c.name;
        EXPECT_EQ(p.replies.back().hdr.Length(), goAwayProtoErr) << c.name;
        // An empty line means that the row makes no claim about the log, not that the log must be
        // empty.
        if (*c.line) {
            EXPECT_TRUE(p.Logged(c.line)) << c.name << ":\n" << p.log->All();
        }
        // The SYN came before the bad frame, so its stream can still be taken from the accept
        // queue after the session has failed.
        EXPECT_EQ(p.core.TakeAccepted()->recv.Len(), 0u) << c.name << ": nothing of the frame is buffered";
    }
}

// ---- half-close states ----

TEST(CoreStates, TransitionTable) {
    // Each row is one call of StreamTransition, which depends only on the state and the event and
    // needs no core. In rows marked refused the to and flags columns are not compared, so they
    // only fill the space.
    struct Case {
        S from;
        E ev;
        S to;
        // The flags the next outgoing frame must carry because of the event. A reset before the
        // first frame has to open and reset at once, hence SYN with RST, and one on a stream not
        // yet acknowledged carries ACK with RST.
        uint16_t flags;
        // At the session's end, "fail" depends on whether the peer's FIN had come: a stream closed
        // only on our side still expected input and fails, while one the peer had finished is
        // merely woken.
        std::string effects;  // of "send", "leave", "wake", "fail", "refused"
    } cases[] = {
        {S::stateInit, E::firstFrame, S::stateSynSent, flagSYN, ""},
        {S::stateSynReceived, E::firstFrame, S::stateEstablished, flagACK, ""},
        {S::stateEstablished, E::firstFrame, S::stateEstablished, 0, ""},
        {S::stateSynSent, E::localFin, S::stateLocalClosed, flagFIN, "send wake"},
        {S::stateSynReceived, E::localFin, S::stateLocalClosed, flagFIN, "send wake"},
        {S::stateEstablished, E::localFin, S::stateLocalClosed, flagFIN, "send wake"},
        {S::stateRemoteClosed, E::localFin, S::stateClosed, flagFIN, "send leave wake"},
        {S::stateLocalClosed, E::localFin, S::stateLocalClosed, 0, ""},
        {S::stateReset, E::localFin, S::stateReset, 0, ""},
        {S::stateInit, E::localFin, S::stateInit, 0, "refused"},
        {S::stateInit, E::localReset, S::stateReset, flagSYN | flagRST, "send leave wake"},
        {S::stateSynReceived, E::localReset, S::stateReset, flagACK | flagRST, "send leave wake"},
        {S::stateLocalClosed, E::localReset, S::stateReset, flagRST, "send leave wake"},
        {S::stateClosed, E::localReset, S::stateClosed, 0, ""},
        {S::stateSynSent, E::peerAck, S::stateEstablished, 0, ""},
        {S::stateLocalClosed, E::peerAck, S::stateLocalClosed, 0, ""},
        {S::stateEstablished, E::peerFin, S::stateRemoteClosed, 0, "wake"},
        {S::stateLocalClosed, E::peerFin, S::stateClosed, 0, "leave wake"},
        {S::stateRemoteClosed, E::peerFin, S::stateRemoteClosed, 0, "refused"},
        {S::stateInit, E::peerFin, S::stateInit, 0, "refused"},
        {S::stateEstablished, E::peerReset, S::stateReset, 0, "leave wake fail"},
        {S::stateEstablished, E::sessionEnd, S::stateClosed, 0, "wake fail"},
        {S::stateLocalClosed, E::sessionEnd, S::stateClosed, 0, "wake fail"},
        {S::stateRemoteClosed, E::sessionEnd, S::stateClosed, 0, "wake"},
        {S::stateClosed, E::sessionEnd, S::stateClosed, 0, "wake"},
    };
    for (const auto& c : cases) {
        const Transition t = StreamTransition(c.from, c.ev);
        const std::string at = "from " + std::to_string(int(c.from)) + " on " + std::to_string(int(c.ev));
        // A plain substring search is enough because no effect's name occurs inside another's.
        auto has = [&](const char* effect) { return c.effects.find(effect) != std::string::npos; };
        EXPECT_EQ(t.refused, has("refused")) << at;
        if (t.refused) continue;
        EXPECT_EQ(int(t.to), int(c.to)) << at;
        EXPECT_EQ(t.flags, c.flags) << at;
        EXPECT_EQ(t.send, has("send")) << at;
        EXPECT_EQ(t.leave, has("leave")) << at;
        EXPECT_EQ(t.wake, has("wake")) << at;
        EXPECT_EQ(t.fail, has("fail")) << at;
    }
}

// Both ends' FINs take a stream out of the table, in either order; a reset
// does at once. A stream that leaves the table stays readable through its record.
TEST(CoreStates, StreamsLeaveTheTableWhenBothEndsAreDone) {
    // The peer's frame carries two bytes along with its FIN or RST, so each row also checks that
    // data arriving with the closing flag is kept and can be read afterwards.
    struct Case {
        const char* name;
        Bytes peerFrames;
        bool localFin;
        bool inTable;
        S state;
    } cases[] = {
        {"peer FIN only", Frame(typeData, flagFIN, 1, 2, Text("hi")), false, true, S::stateRemoteClosed},
        {"peer FIN, then ours", Frame(typeData, flagFIN, 1, 2, Text("hi")), true, false, S::stateClosed},
        {"reset", Frame(typeData, flagRST, 1, 2, Text("hi")), false, false, S::stateReset},
    };
    for (const auto& c : cases) {
        Peer p;
        p.Feed(Frame(typeWindowUpdate, flagSYN, 1, 0));
        auto s = p.core.TakeAccepted();
        header ack;
        // Producing the ACK moves the stream from stateSynReceived to stateEstablished, so every
        // row starts from an ordinary open stream.
        p.core.WindowUpdate(*s, ack);
        p.Feed(c.peerFrames);
        if (c.localFin) {
            // The call does the work as well as the check: Apply changes the stream's state and,
            // in the row where the peer's FIN came first, takes it out of the table.
            EXPECT_TRUE(p.core.Apply(*s, E::localFin).send) << c.name;
        }
        EXPECT_EQ(p.core.NumStreams(), c.inTable ? 1u : 0u) << c.name;
        EXPECT_EQ(s->state, c.state) << c.name;
        // Two of the rows have already removed the stream from the table, so this reads through
        // the record that TakeAccepted returned, not through a lookup by id.
        EXPECT_EQ(Drain(*s), "hi") << c.name;
        EXPECT_FALSE(p.core.Woken().empty()) << c.name << ": the stream is marked for its handle";
    }
}

// ---- opens, accepts and their bounds ----

TEST(CoreBounds, SynsBeyondTheBoundsAreReset) {
    // In each row one bound is 2 and the other 100, so only the bound under test can be the one
    // that refuses the third SYN. Nothing is accepted meanwhile, so the queue stays at two.
    struct Case {
        const char* name;
        int64_t backlog;
        int64_t maxStreams;
        const char* line;
    } cases[] = {
        {"accept queue full", 2, 100, "[WARN] qesh: backlog exceeded, forcing connection reset"},
        {"stream cap", 100, 2, "[WARN] qesh: stream limit reached, forcing connection reset"},
    };
    for (const auto& c : cases) {
        Peer p(false, "", [&](Config& cfg) {
            cfg.AcceptBacklog = c.backlog;
            cfg.MaxStreams = c.maxStreams;
        });
        // The refused SYN travels on a data frame with four bytes of payload, and a ping follows
        // it. If those bytes were not skipped, the next header would start at "lost" and the ping
        // would not be recognised.
        p.Feed(Cat({Frame(typeWindowUpdate, flagSYN, 1, 0), Frame(typeWindowUpdate, flagSYN, 3, 0),
                    Frame(typeData, flagSYN, 5, 4, Text("lost")), Frame(typePing, flagSYN, 0, 9)}));
        ASSERT_FALSE(p.core.Failed()) << c.name;
        EXPECT_EQ(p.core.AcceptQueued(), 2u) << c.name;
        // Exactly two replies, the reset and the ping's answer: going over a bound costs the peer
        // that one stream and not the session.
        ASSERT_EQ(p.replies.size(), 2u) << c.name;
        EXPECT_EQ(p.replies[0].kind, Reply::reset) << c.name;
        EXPECT_EQ(Bytes(p.replies[0].hdr.b.begin(), p.replies[0].hdr.b.end()), Frame(typeWindowUpdate, flagRST, 5, 0));
        EXPECT_EQ(p.replies[1].kind, Reply::pingReply) << c.name << ": the refused frame's payload was skipped";
        EXPECT_TRUE(p.Logged(c.line)) << c.name;
        EXPECT_TRUE(p.Logged("[WARN] qesh: Discarding data for stream: 5")) << c.name;
    }
}

TEST(CoreBounds, OpensInFlightHoldASlotUntilTheirAck) {
    // On the opening side the same AcceptBacklog setting bounds the streams that wait for their
    // ACK, so two opens are enough to use up the slots.
    Peer p(true, "", [](Config& cfg) { cfg.AcceptBacklog = 2; });
    for (uint32_t id : {1u, 3u}) {
        ASSERT_TRUE(p.core.SynSlotFree());
        // The slot is taken before Open and separately from it, so a caller has to check
        // SynSlotFree first. WindowUpdate then produces the frame with the SYN and moves the
        // stream to stateSynSent.
        p.core.TakeSynSlot();
        auto s = p.core.Open(id, nullptr);
        header h;
        ASSERT_TRUE(p.core.WindowUpdate(*s, h));
        EXPECT_EQ(h.Flags(), flagSYN);
        EXPECT_EQ(s->state, S::stateSynSent);
    }
    EXPECT_FALSE(p.core.SynSlotFree());
    p.Feed(Frame(typeWindowUpdate, flagACK, 1, 0));
    EXPECT_TRUE(p.core.SynSlotFree());
    // The freed slot is also reported as an event bit, so whoever waits to open a stream can be
    // woken. Other bits may be set, hence the mask.
    EXPECT_EQ(p.core.TakeEvents() & eventSynFreed, eventSynFreed);
    EXPECT_EQ(p.core.InflightCount(), 1u);
    // An ACK for a stream no longer there releases nothing.
    p.Feed(Frame(typeWindowUpdate, flagACK, 7, 0));
    EXPECT_TRUE(p.Logged("[WARN] qesh: frame for missing stream: Vsn:0 Type:1 Flags:2 StreamID:7 Length:0"));
    // The ACK for stream 1 brought the count from 2 to 1, and the stray ACK for stream 7 must not
    // lower it again. If it did, more opens could be in flight than the bound allows.
    EXPECT_EQ(p.core.SynInflight(), 1);
    // A second ACK for a stream in the table finds no tracking entry: logged.
    p.Feed(Frame(typeWindowUpdate, flagACK, 1, 0));
    EXPECT_TRUE(p.Logged("[ERR] qesh: established stream without inflight SYN (no tracking entry)"));
    // An open given up leaves no trace.
    auto third = p.core.Open(5, nullptr);
    EXPECT_TRUE(p.core.Abandon(*third));
    EXPECT_FALSE(p.core.Abandon(*third)) << "gone already";
}

// ---- go-away and ping ----

TEST(CoreGoAway, LocalGoAwayRefusesNewStreamsQuietly) {
    Peer p;
    // GoAway returns the header for the caller to send and does not queue it as a reply, which is
    // why only the reset and the ping's answer are counted below.
    const header g = p.core.GoAway(goAwayNormal);
    EXPECT_EQ(Bytes(g.b.begin(), g.b.end()), Frame(typeGoAway, 0, 0, goAwayNormal));
    p.Feed(Cat({Frame(typeWindowUpdate, flagSYN, 1, 0), Frame(typePing, flagSYN, 0, 1)}));
    ASSERT_EQ(p.replies.size(), 2u);
    // After our go-away a new SYN is reset and never reaches the accept queue, but the session
    // itself goes on and still answers pings.
    EXPECT_EQ(p.replies[0].kind, Reply::reset);
    EXPECT_EQ(p.core.AcceptQueued(), 0u);
    EXPECT_TRUE(p.Logged("[WARN] qesh: frame for missing stream: Vsn:0 Type:1 Flags:1 StreamID:1 Length:0"));
}

TEST(CoreGoAway, PeerGoAwayReasons) {
    struct Case {
        uint32_t reason;
        // A value-initialised Errc stands for no error here and is compared as such below. The
        // last row uses a reason outside the three named ones, which must end the session too.
        Errc want;  // none: the session goes on
        const char* line;
    } cases[] = {
        {goAwayNormal, Errc{}, ""},
        {goAwayProtoErr, Errc::goAwayProtocolError, "[ERR] qesh: received protocol error go away"},
        {goAwayInternalErr, Errc::goAwayInternalError, "[ERR] qesh: received internal error go away"},
        {7, Errc::goAwayUnexpected, "[ERR] qesh: received unexpected go away"},
    };
    for (const auto& c : cases) {
        Peer p;
        p.Feed(Frame(typeGoAway, 0, 0, c.reason));
        if (c.want == Errc{}) {
            EXPECT_FALSE(p.core.Failed());
            // A normal go-away leaves the session running and is only remembered.
            EXPECT_TRUE(p.core.RemoteGoAway());
        } else {
            EXPECT_EQ(p.core.Failed(), error_code(c.want)) << c.reason;
            EXPECT_TRUE(p.Logged(c.line)) << c.reason;
        }
        EXPECT_TRUE(p.replies.empty()) << "a go-away is not answered";
    }
}

TEST(CorePing, AnswersAreMatchedToOutstandingPings) {
    Peer p;
    const uint32_t a = p.core.NewPing();
    const uint32_t b = p.core.NewPing();
    EXPECT_NE(a, b);
    // The second ping is answered first, to show that answers are matched by value and not by the
    // order in which the pings were made.
    p.Feed(Frame(typePing, flagACK, 0, b));
    EXPECT_FALSE(p.core.PingOutstanding(b));
    EXPECT_TRUE(p.core.PingOutstanding(a));
    // TakeEvents also clears what it returns. The check after the stray answer depends on this, as
    // the bit from the first answer would otherwise still be set.
    EXPECT_EQ(p.core.TakeEvents() & eventPingAnswered, eventPingAnswered);
    p.Feed(Frame(typePing, flagACK, 0, 99));
    EXPECT_EQ(p.core.TakeEvents() & eventPingAnswered, 0) << "an answer to no ping wakes nobody";
}

// ---- bad input ----

TEST(CoreReceive, BadFramesEndTheSession) {
    // The unknown type is the one row that ends the session without a go-away. The TLS row gives
    // the same error as a bad version, since its first byte is read as the version, but it has a
    // log line of its own that points to the likely cause.
    struct Case {
        const char* name;
        Bytes input;
        Errc want;
        bool goAway;
        const char* line;
    } cases[] = {
        {"version", Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, Errc::invalidVersion, true,
         "[ERR] qesh: Invalid protocol version: 1"},
        {"type", Frame(4, 0, 1, 0), Errc::invalidMsgType, false, ""},
        {"duplicate SYN", Cat({Frame(typeWindowUpdate, flagSYN, 1, 0), Frame(typeWindowUpdate, flagSYN, 1, 0)}),
         Errc::duplicateStream, true, "[ERR] qesh: duplicate stream declared"},
        {"second FIN", Cat({Frame(typeWindowUpdate, flagSYN, 1, 0), Frame(typeData, flagFIN, 1, 0), Frame(typeData, flagFIN, 1, 0)}),
         Errc::unexpectedFlag, true, "[ERR] qesh: unexpected FIN flag in state 5"},
        {"TLS record", Bytes{0x16, 0x03, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Errc::invalidVersion, true,
         "[ERR] qesh: the client seems to speak TLS: a TLS record came where a frame header was expected"},
    };
    for (const auto& c : cases) {
        Peer p;
        p.Feed(c.input);
        EXPECT_EQ(p.core.Failed(), error_code(c.want)) << c.name;
        // Compares two booleans, so rows that expect no go-away are checked as strictly as those
        // that do. The emptiness test comes first because back() needs at least one reply.
        EXPECT_EQ(!p.replies.empty() && p.replies.back().kind == Reply::goAway, c.goAway) << c.name;
        if (*c.line) {
            EXPECT_TRUE(p.Logged(c.line)) << c.name << ":\n" << p.log->All();
        }
    }
}

TEST(CoreReceive, TamperedSealedPayloadDeliversNothing) {
    Peer p(false, "aes-128-gcm");
    // Twenty bytes of 0x11 did not come from the cipher, so they fail authentication when opened.
    // The frame is complete, which keeps this apart from input that ends too early.
    p.Feed(Cat({Frame(typeWindowUpdate, flagSYN, 1, 0), Frame(typeData, 0, 1, 20, Bytes(20, 0x11))}));
    EXPECT_EQ(p.core.Failed(), error_code(Errc::authFailed));
    EXPECT_TRUE(p.Logged("[ERR] qesh: Failed to read stream data: "));
    EXPECT_EQ(p.core.TakeAccepted()->recv.Len(), 0u);
}

// Where the input ends decides the session's reason and its log line.
TEST(CoreReceive, InputEndingInsideAFrame) {
    // A plain payload is delivered as it arrives, so 4 of 10 bytes are readable, while 20 of 40
    // sealed bytes give nothing. Stream 9 was never opened, so its payload is skipped, in pieces
    // of up to 4096 bytes: ending after 40 bytes is inside a piece and logs "unexpected EOF",
    // ending after exactly 4096 is between pieces and logs "EOF". The session's reason is
    // Errc::eof in both.
    struct Case {
        const char* name;
        std::string cipher;
        Bytes input;
        Errc want;
        const char* line;      // logged, or empty
        size_t readable;       // bytes the stream holds afterwards
    } cases[] = {
        {"between frames", "", Frame(typeWindowUpdate, flagSYN, 1, 0), Errc::eof, "", 0},
        {"inside a header", "", Cat({Frame(typeWindowUpdate, flagSYN, 1, 0), Bytes{0, 0, 0}}), Errc::unexpectedEof,
         "[ERR] qesh: Failed to read header: unexpected EOF", 0},
        {"inside a plain payload", "", Cat({Frame(typeWindowUpdate, flagSYN, 1, 0), Frame(typeData, 0, 1, 10, Text("abcd"))}),
         Errc::eof, "", 4},
        {"inside a sealed payload", "aes-128-gcm",
         Cat({Frame(typeWindowUpdate, flagSYN, 1, 0), Frame(typeData, 0, 1, 40, Bytes(20, 1))}), Errc::unexpectedEof,
         "[ERR] qesh: Failed to read stream data: unexpected EOF", 0},
        {"inside a skipped payload", "", Frame(typeData, 0, 9, 100, Bytes(40, 0xAB)), Errc::eof,
         "[ERR] qesh: Failed to discard data: unexpected EOF", 0},
        {"at a skipped piece's end", "", Frame(typeData, 0, 9, 9000, Bytes(4096, 0xAB)), Errc::eof,
         "[ERR] qesh: Failed to discard data: EOF", 0},
    };
    for (const auto& c : cases) {
        Peer p(false, c.cipher);
        p.Feed(c.input);
        // Incomplete input is not an error by itself, since more could still come. Only InputEnded
        // turns it into one.
        ASSERT_FALSE(p.core.Failed()) << c.name;
        p.core.InputEnded(Errc::eof);
        EXPECT_EQ(p.core.Failed(), error_code(c.want)) << c.name;
        if (*c.line) {
            EXPECT_TRUE(p.Logged(c.line)) << c.name << ":\n" << p.log->All();
        } else {
            // Here an empty line is a strict claim: nothing at all may be logged, not even a
            // warning.
            EXPECT_TRUE(p.log->Lines().empty()) << c.name << ":\n" << p.log->All();
        }
        // The rows with a skipped payload never open a stream, so there is nothing to accept and
        // the buffer check does not apply to them.
        if (auto s = p.core.TakeAccepted()) {
            EXPECT_EQ(s->recv.Len(), c.readable) << c.name;
        }
    }
}

// The session's end closes every stream; those cut off before the peer's FIN
// are told of a failure.
TEST(CoreStates, SessionEndClosesEveryStream) {
    Peer p;
    p.Feed(Cat({Frame(typeWindowUpdate, flagSYN, 1, 0), Frame(typeWindowUpdate, flagSYN, 3, 0),
                Frame(typeData, flagFIN, 3, 0)}));
    auto one = p.core.TakeAccepted();
    auto three = p.core.TakeAccepted();
    // The SYNs and the FIN may already have left entries and marks behind. Both are cleared so
    // that what is checked below comes from EndAll alone.
    p.core.Woken().clear();
    for (auto& s : {one, three}) s->marks = 0;
    p.core.EndAll();
    EXPECT_EQ(p.core.NumStreams(), 0u);
    EXPECT_EQ(one->state, S::stateClosed);
    EXPECT_TRUE(one->inputLost);
    EXPECT_EQ(one->marks & wakeFail, wakeFail);
    EXPECT_EQ(three->state, S::stateClosed);
    EXPECT_FALSE(three->inputLost) << "its input had ended cleanly";
    EXPECT_EQ(three->marks & wakeFail, 0);
    // Both streams are woken so that their handles notice the end, though only the first carries
    // the failure mark.
    EXPECT_EQ(p.core.Woken().size(), 2u);
}

}  // namespace
}  // namespace vorl::test
