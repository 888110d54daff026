#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sys/socket.h>

#include "dial.hpp"
#include "listen.hpp"
#include "relay.hpp"
#include "tcp_conn.hpp"
#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"
#include "support/process.hpp"
#include "support/tunnel_fake_conn.hpp"
#include "support/tunnel_test_io.hpp"
#include "vorl/const.hpp"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test::Await;
using test::LoopbackPair;
using test::RunUntil;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<TcpConn> Wrap(tcp::socket s) { return std::make_shared<TcpConn>(std::move(s)); }

Bytes RandomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// A plain socket's side of a test: send all, or read until the end.
asio::awaitable<void> Send(tcp::socket& s, const Bytes& data, bool& done) {
    co_await asio::async_write(s, asio::buffer(data), useTuple);
    done = true;
}

asio::awaitable<void> ReceiveExactly(tcp::socket& s, Bytes& out, size_t want, bool& done) {
    out.resize(want);
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(out), useTuple);
    out.resize(n);
    done = true;
}

// Reads until an error; returns it (EOF as vorl's "EOF") with the byte count.
asio::awaitable<vorl::IoResult> Drain(tcp::socket& s) {
    std::vector<char> buf(4096);
    size_t total = 0;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), useTuple);
        total += n;
        if (ec) co_return vorl::IoResult{total, vorl::NormalizeEof(ec)};
    }
}

// Starts a pipe; done is set and outcome (when given) filled in once the
// relay has ended.
void SpawnPipe(std::shared_ptr<vorl::Conn> first, std::shared_ptr<vorl::Conn> second,
               bool& done, std::chrono::seconds halfCloseTimeout = 0s,
               std::optional<RelayOutcome>* outcome = nullptr) {
    RelayDone tell = [&done, outcome](const RelayOutcome& o) {
        done = true;
        if (outcome) *outcome = o;
    };
    ProxyPipe(std::move(first), std::move(second), halfCloseTimeout, nullptr, std::move(tell));
}

// --- TcpConn ---------------------------------------------------------------

asio::awaitable<vorl::IoResult> ReadSome(std::shared_ptr<TcpConn> conn, size_t size) {
    std::vector<std::byte> buf(size);
    co_return co_await conn->Read(buf);
}

TEST(TcpConn, ReadsThenEndOfInput) {
    asio::io_context io;
    auto [peer, local] = LoopbackPair(io);
    auto conn = Wrap(std::move(local));
    asio::write(peer, asio::buffer("hi", 2));
    peer.shutdown(tcp::socket::shutdown_send);

    auto r = Await(io, ReadSome(conn, 16));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n, 2u);
    r = Await(io, ReadSome(conn, 16));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n, 0u);
    EXPECT_EQ(r->ec, vorl::Errc::eof);
}

TEST(TcpConn, PeerResetFailsReadAndWrite) {
    asio::io_context io;
    auto [peer, local] = LoopbackPair(io);
    auto conn = Wrap(std::move(local));
    // A close that lingers for no time resets the connection.
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();

    auto r = Await(io, ReadSome(conn, 16));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n, 0u);
    EXPECT_EQ(r->ec, errc::connection_reset);
    auto w = Await(io, [](std::shared_ptr<TcpConn> c) -> asio::awaitable<vorl::IoResult> {
        std::vector<std::byte> data(1000);
        co_return co_await c->Write(data);
    }(conn));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->n, 0u);
    EXPECT_TRUE(w->ec == errc::broken_pipe || w->ec == errc::connection_reset) << w->ec.message();
}

TEST(TcpConn, CloseEndsPendingReadAndWrite) {
    asio::io_context io;
    auto [peer, local] = LoopbackPair(io);
    peer.set_option(asio::socket_base::receive_buffer_size(4096));
    local.set_option(asio::socket_base::send_buffer_size(4096));
    auto conn = Wrap(std::move(local));

    // The peer never reads, so a large write stays pending.
    std::optional<vorl::IoResult> readResult, writeResult;
    asio::co_spawn(io, ReadSome(conn, 16), [&](std::exception_ptr, vorl::IoResult r) { readResult = r; });
    const size_t big = 8 << 20;
    auto writeBig = [](std::shared_ptr<TcpConn> c, size_t n) -> asio::awaitable<vorl::IoResult> {
        std::vector<std::byte> data(n);
        co_return co_await c->Write(data);
    };
    asio::co_spawn(io, writeBig(conn, big), [&](std::exception_ptr, vorl::IoResult r) { writeResult = r; });
    io.poll();
    EXPECT_FALSE(readResult);
    EXPECT_FALSE(writeResult);

    conn->Close();
    conn->Close();  // does nothing more
    ASSERT_TRUE(RunUntil(io, [&] { return readResult && writeResult; }));
    EXPECT_TRUE(readResult->ec);
    EXPECT_EQ(readResult->n, 0u);
    EXPECT_TRUE(writeResult->ec);
    EXPECT_LT(writeResult->n, big);

    auto after = Await(io, ReadSome(conn, 16));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->ec);
}

TEST(TcpConn, CloseWriteEndsOnlyTheOutputAndAbortResets) {
    asio::io_context io;
    auto [peer, local] = LoopbackPair(io);
    auto conn = Wrap(std::move(local));
    asio::write(peer, asio::buffer("q", 1));
    conn->CloseWrite();
    conn->CloseWrite();  // does nothing more

    // The peer reads the end of input, and may still send.
    std::optional<vorl::IoResult> peerEnd;
    asio::co_spawn(io, Drain(peer), [&](std::exception_ptr, vorl::IoResult r) { peerEnd = r; });
    ASSERT_TRUE(RunUntil(io, [&] { return bool(peerEnd); }));
    EXPECT_EQ(peerEnd->ec, vorl::Errc::eof);
    EXPECT_EQ(peerEnd->n, 0u);
    auto r = Await(io, ReadSome(conn, 16));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n, 1u);
    asio::write(peer, asio::buffer("after", 5));
    r = Await(io, ReadSome(conn, 16));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n, 5u);

    // Abort: a pending read ends at once, and the peer sees a reset.
    std::optional<vorl::IoResult> pending;
    asio::co_spawn(io, ReadSome(conn, 16), [&](std::exception_ptr, vorl::IoResult x) { pending = x; });
    io.poll();
    ASSERT_FALSE(pending);
    conn->Abort();
    conn->Abort();
    conn->Close();  // nothing more after an abort
    ASSERT_TRUE(RunUntil(io, [&] { return bool(pending); }));
    EXPECT_TRUE(pending->ec);
    auto peerReset = Await(io, testsupport::ResetAfterEnd(peer));
    ASSERT_TRUE(peerReset);
    EXPECT_TRUE(*peerReset) << "the peer should see a reset";
}

// A watched connection tells of a reset, once, and of no normal end: not
// even when both directions have ended, which the system signals to a wait
// for errors as well.
TEST(TcpConn, WatchFailureTellsOfAResetOnly) {
    struct Case {
        const char* name;
        bool reset;
    };
    const Case cases[] = {{"the peer resets", true}, {"both directions end", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [mine, peer] = LoopbackPair(io);
        auto conn = Wrap(std::move(mine));
        int told = 0;
        conn->WatchFailure([&told] { told++; });
        if (c.reset) {
            peer.set_option(asio::socket_base::linger(true, 0));
            peer.close();
            EXPECT_TRUE(RunUntil(io, [&] { return told > 0; }, 5s));
        } else {
            peer.shutdown(tcp::socket::shutdown_send);
            conn->CloseWrite();
            std::array<std::byte, 16> buf;
            auto r = Await(io, conn->Read(buf));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->ec, vorl::Errc::eof);
            // The peer reads this end's end too: both directions are over.
            std::array<char, 16> peerBuf;
            boost::system::error_code ec;
            peer.read_some(asio::buffer(peerBuf), ec);
            EXPECT_EQ(ec, asio::error::eof);
            io.poll();
        }
        conn->Abort();
        conn.reset();
        io.poll();
        EXPECT_EQ(told, c.reset ? 1 : 0);
    }
}

TEST(TcpConn, DeadlinesBoundWaitingOnly) {
    asio::io_context io;
    auto [peer, local] = LoopbackPair(io);
    peer.set_option(asio::socket_base::receive_buffer_size(4096));
    local.set_option(asio::socket_base::send_buffer_size(4096));
    auto conn = Wrap(std::move(local));

    // Nothing to read and the deadline has passed: the layer's time-out error.
    conn->SetReadDeadline(vorl::Clock::now() - 1s);
    auto r = Await(io, ReadSome(conn, 16));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ec, vorl::Errc::timeout);

    // Bytes that are there are returned whatever the deadline.
    asio::write(peer, asio::buffer("abc", 3));
    conn->SetReadDeadline({});
    bool readable = false;
    conn->WhenReadable([&readable] { readable = true; });
    ASSERT_TRUE(RunUntil(io, [&] { return readable; }));
    conn->SetReadDeadline(vorl::Clock::now() - 1s);
    r = Await(io, ReadSome(conn, 16));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ec);
    EXPECT_EQ(r->n, 3u);

    // A write the peer never takes ends at its deadline, counting what went out.
    conn->SetWriteDeadline(vorl::Clock::now() + 100ms);
    const size_t big = 8 << 20;
    auto w = Await(io, [](std::shared_ptr<TcpConn> c, size_t n) -> asio::awaitable<vorl::IoResult> {
        std::vector<std::byte> data(n);
        co_return co_await c->Write(data);
    }(conn, big));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->ec, vorl::Errc::timeout);
    EXPECT_GT(w->n, 0u);
    EXPECT_LT(w->n, big);
}

// --- ProxyPipe over TCP ------------------------------------------------------

// client <-> first ==pipe== second <-> target
struct Relay {
    Relay(tcp::socket c, tcp::socket t) : client(std::move(c)), target(std::move(t)) {}
    tcp::socket client;
    tcp::socket target;
    Bytes up, down, gotUp, gotDown;
    bool sentUp = false, sentDown = false, receivedUp = false, receivedDown = false;
    bool pipeDone = false;
    std::optional<RelayOutcome> outcome;
};

std::unique_ptr<Relay> StartRelay(asio::io_context& io) {
    auto [client, first] = LoopbackPair(io);
    auto [second, target] = LoopbackPair(io);
    auto r = std::make_unique<Relay>(std::move(client), std::move(target));
    SpawnPipe(Wrap(std::move(first)), Wrap(std::move(second)), r->pipeDone, 0s, &r->outcome);
    return r;
}

TEST(ProxyPipe, ManyConcurrentRelaysDeliverEveryByteInOrder) {
    asio::io_context io;
    std::mt19937 rng(7);
    std::vector<std::unique_ptr<Relay>> relays;
    for (int i = 0; i < 64; ++i) {
        auto r = StartRelay(io);
        r->up = RandomBytes(rng, rng() % 65536);
        r->down = RandomBytes(rng, rng() % 65536);
        asio::co_spawn(io, Send(r->client, r->up, r->sentUp), asio::detached);
        asio::co_spawn(io, Send(r->target, r->down, r->sentDown), asio::detached);
        asio::co_spawn(io, ReceiveExactly(r->target, r->gotUp, r->up.size(), r->receivedUp), asio::detached);
        asio::co_spawn(io, ReceiveExactly(r->client, r->gotDown, r->down.size(), r->receivedDown), asio::detached);
        relays.push_back(std::move(r));
    }
    ASSERT_TRUE(RunUntil(io, [&] {
        for (auto& r : relays) {
            if (!(r->sentUp && r->sentDown && r->receivedUp && r->receivedDown)) return false;
        }
        return true;
    }));
    for (size_t i = 0; i < relays.size(); ++i) {
        EXPECT_TRUE(relays[i]->gotUp == relays[i]->up) << "relay " << i << " up: " << relays[i]->gotUp.size()
                                                         << " of " << relays[i]->up.size() << " bytes";
        EXPECT_TRUE(relays[i]->gotDown == relays[i]->down) << "relay " << i << " down";
        EXPECT_FALSE(relays[i]->pipeDone);
    }

    // The clients hang up; every target sees the end and closes in turn, and
    // then every relay ends.
    for (auto& r : relays) r->client.close();
    std::vector<std::optional<vorl::IoResult>> targetEnds(relays.size());
    for (size_t i = 0; i < relays.size(); ++i) {
        asio::co_spawn(io, Drain(relays[i]->target), [&targetEnds, &relays, i](std::exception_ptr, vorl::IoResult r) {
            targetEnds[i] = r;
            relays[i]->target.close();
        });
    }
    ASSERT_TRUE(RunUntil(io, [&] {
        for (size_t i = 0; i < relays.size(); ++i) {
            if (!relays[i]->pipeDone || !targetEnds[i]) return false;
        }
        return true;
    }));
    for (auto& end : targetEnds) EXPECT_EQ(end->ec, vorl::Errc::eof);
}

// A side that stops reading for a while fills the relay's writes: what the
// socket did not take at once is written later, and nothing is lost,
// doubled or reordered, both ways at once.
TEST(ProxyPipe, BytesASlowReaderCouldNotTakeAtOnceFollowInOrder) {
    asio::io_context io;
    std::mt19937 rng(11);
    // Small buffers on every socket, so that they fill long before the end.
    auto [client, first] = LoopbackPair(io);
    auto [second, target] = LoopbackPair(io);
    for (tcp::socket* s : {&client, &first, &second, &target}) {
        s->set_option(asio::socket_base::receive_buffer_size(65536));
        s->set_option(asio::socket_base::send_buffer_size(65536));
    }
    auto r = std::make_unique<Relay>(std::move(client), std::move(target));
    SpawnPipe(Wrap(std::move(first)), Wrap(std::move(second)), r->pipeDone);
    r->up = RandomBytes(rng, 8 << 20);
    r->down = RandomBytes(rng, 8 << 20);
    asio::co_spawn(io, Send(r->client, r->up, r->sentUp), asio::detached);
    asio::co_spawn(io, Send(r->target, r->down, r->sentDown), asio::detached);
    // Neither side reads until both senders have been held up by full buffers.
    io.run_for(300ms);
    EXPECT_FALSE(r->sentUp && r->sentDown) << "no write was held up";
    asio::co_spawn(io, ReceiveExactly(r->target, r->gotUp, r->up.size(), r->receivedUp), asio::detached);
    asio::co_spawn(io, ReceiveExactly(r->client, r->gotDown, r->down.size(), r->receivedDown), asio::detached);
    ASSERT_TRUE(RunUntil(io, [&] { return r->receivedUp && r->receivedDown; }));
    EXPECT_TRUE(r->gotUp == r->up);
    EXPECT_TRUE(r->gotDown == r->down);
}

// A connection that passes every call on to another one; tests change some.
class DelegatingConn : public vorl::Conn {
public:
    explicit DelegatingConn(std::shared_ptr<vorl::Conn> inner) : inner_(std::move(inner)) {}
    asio::awaitable<vorl::IoResult> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
    asio::awaitable<vorl::IoResult> Write(std::span<const std::byte> buf) override { return inner_->Write(buf); }
    std::optional<vorl::IoResult> TryRead(std::span<std::byte> buf) override { return inner_->TryRead(buf); }
    vorl::IoResult TryWrite(std::span<const std::byte> buf) override { return inner_->TryWrite(buf); }
    void WhenReadable(std::function<void()> ready) override { inner_->WhenReadable(std::move(ready)); }
    void Close() override { inner_->Close(); }
    void CloseWrite() override { inner_->CloseWrite(); }
    void Abort() override { inner_->Abort(); }
    void SetReadDeadline(vorl::Clock::time_point t) override { inner_->SetReadDeadline(t); }
    void SetWriteDeadline(vorl::Clock::time_point t) override { inner_->SetWriteDeadline(t); }
    asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }

protected:
    std::shared_ptr<vorl::Conn> inner_;
};

// A connection whose writes without waiting take at most a few bytes.
class SippingConn : public DelegatingConn {
public:
    using DelegatingConn::DelegatingConn;
    vorl::IoResult TryWrite(std::span<const std::byte> buf) override {
        return inner_->TryWrite(buf.first(std::min<size_t>(buf.size(), 100)));
    }
};

// Requests and replies small enough to be moved without a copy task, to a
// destination that takes only part of each at once: the rest follows, once.
TEST(ProxyPipe, WhatAWakeCouldNotWriteFollowsOnce) {
    asio::io_context io;
    std::mt19937 rng(5);
    auto [client, first] = LoopbackPair(io);
    auto [second, target] = LoopbackPair(io);
    bool pipeDone = false;
    SpawnPipe(std::make_shared<SippingConn>(Wrap(std::move(first))),
              std::make_shared<SippingConn>(Wrap(std::move(second))), pipeDone);
    for (int i = 0; i < 32; ++i) {
        const Bytes request = RandomBytes(rng, 1 + rng() % 4000), reply = RandomBytes(rng, 1 + rng() % 4000);
        Bytes gotRequest, gotReply;
        bool sent = false, sentBack = false, received = false, receivedBack = false;
        asio::co_spawn(io, Send(client, request, sent), asio::detached);
        asio::co_spawn(io, ReceiveExactly(target, gotRequest, request.size(), received), asio::detached);
        ASSERT_TRUE(RunUntil(io, [&] { return sent && received; }));
        ASSERT_TRUE(gotRequest == request) << "request " << i;
        asio::co_spawn(io, Send(target, reply, sentBack), asio::detached);
        asio::co_spawn(io, ReceiveExactly(client, gotReply, reply.size(), receivedBack), asio::detached);
        ASSERT_TRUE(RunUntil(io, [&] { return sentBack && receivedBack; }));
        ASSERT_TRUE(gotReply == reply) << "reply " << i;
    }
    // Nothing more arrives than was sent.
    client.close();
    auto end = Await(io, Drain(target));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->n, 0u);
    EXPECT_EQ(end->ec, vorl::Errc::eof);
}

// Reads until the end of input or an error, then writes reply and shuts its
// sending side down.
asio::awaitable<vorl::IoResult> DrainThenReply(tcp::socket& s, const Bytes& reply) {
    auto end = co_await Drain(s);
    if (end.ec == vorl::Errc::eof) {
        co_await asio::async_write(s, asio::buffer(reply), useTuple);
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return end;
}

// What one side of a relay saw: every byte until the end, and how it ended.
asio::awaitable<std::pair<Bytes, error_code>> ReadToEnd(tcp::socket& s) {
    auto r = co_await testsupport::ReadToEnd(s);
    const auto* bytes = reinterpret_cast<const uint8_t*>(r.got.data());
    co_return std::pair{Bytes(bytes, bytes + r.got.size()), vorl::NormalizeEof(r.end)};
}

// One side ends its output (or closes, or resets); the relay passes exactly
// that on. After an end of output the other direction keeps running: the other
// side's reply arrives whole, and the relay ends once that side ends too. The
// relay's outcome tells how it went: a reply written into a closed socket
// fails as a reset.
TEST(ProxyPipe, EndOfOneDirectionIsPassedOnAndTheOtherGoesOn) {
    enum class How { stopsSending, closes, resets };
    struct Case {
        const char* name;
        bool clientEnds;
        How how;
        RelayEnd end;
    };
    const Case cases[] = {
        {"client stops sending", true, How::stopsSending, RelayEnd::halfClosed},
        {"target stops sending", false, How::stopsSending, RelayEnd::halfClosed},
        {"client closes", true, How::closes, RelayEnd::reset},
        {"target closes", false, How::closes, RelayEnd::reset},
        {"client resets", true, How::resets, RelayEnd::reset},
        {"target resets", false, How::resets, RelayEnd::reset},
    };
    std::mt19937 rng(3);
    const Bytes request = RandomBytes(rng, 1000), reply = RandomBytes(rng, 3 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto r = StartRelay(io);
        tcp::socket& ending = c.clientEnds ? r->client : r->target;
        tcp::socket& other = c.clientEnds ? r->target : r->client;

        asio::write(ending, asio::buffer(request));
        std::optional<vorl::IoResult> otherEnd;
        asio::co_spawn(io, DrainThenReply(other, reply), [&](std::exception_ptr, vorl::IoResult x) { otherEnd = x; });
        std::optional<std::pair<Bytes, error_code>> endingGot;
        if (c.how == How::stopsSending) {
            ending.shutdown(tcp::socket::shutdown_send);
            asio::co_spawn(io, ReadToEnd(ending), [&](std::exception_ptr, auto x) { endingGot = x; });
        } else {
            if (c.how == How::resets) ending.set_option(asio::socket_base::linger(true, 0));
            ending.close();
        }
        ASSERT_TRUE(RunUntil(io, [&] { return r->pipeDone && otherEnd && (endingGot || !ending.is_open()); }));
        ASSERT_TRUE(RunUntil(io, [&] { return r->outcome.has_value(); }));
        EXPECT_EQ(RelayEndName(r->outcome->end), RelayEndName(c.end));
        if (c.how == How::stopsSending) {
            EXPECT_EQ(c.clientEnds ? r->outcome->toSecond : r->outcome->toFirst, request.size());
            EXPECT_EQ(c.clientEnds ? r->outcome->toFirst : r->outcome->toSecond, reply.size());
        }
        if (c.how == How::resets) {
            EXPECT_EQ(otherEnd->ec, errc::connection_reset) << otherEnd->ec.message();
            continue;
        }
        EXPECT_EQ(otherEnd->ec, vorl::Errc::eof) << otherEnd->ec.message();
        EXPECT_EQ(otherEnd->n, request.size());
        if (endingGot) {
            EXPECT_EQ(endingGot->second, vorl::Errc::eof) << endingGot->second.message();
            EXPECT_TRUE(endingGot->first == reply) << endingGot->first.size() << " of " << reply.size() << " bytes";
        }
    }
}

// A half-closed relay whose open direction moves nothing for the bound is
// aborted: both sides see a reset. One that keeps moving bytes is not.
TEST(ProxyPipe, IdleHalfClosedRelayIsAbortedAfterTheBound) {
    asio::io_context io;
    auto [client, first] = LoopbackPair(io);
    auto [second, target] = LoopbackPair(io);
    bool pipeDone = false;
    std::optional<RelayOutcome> outcome;
    SpawnPipe(Wrap(std::move(first)), Wrap(std::move(second)), pipeDone, 1s, &outcome);
    client.shutdown(tcp::socket::shutdown_send);

    // The target trickles bytes for longer than the bound, each well inside it.
    std::optional<std::pair<Bytes, error_code>> clientGot, targetGot;
    std::optional<bool> targetReset;
    asio::co_spawn(io, ReadToEnd(client), [&](std::exception_ptr, auto x) { clientGot = x; });
    const int trickled = 5;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        for (int i = 0; i < trickled; i++) {
            t.expires_after(250ms);
            co_await t.async_wait(useTuple);
            co_await asio::async_write(target, asio::buffer("x", 1), useTuple);
        }
        targetGot = co_await ReadToEnd(target);
        targetReset = co_await testsupport::ResetAfterEnd(target);
    }, asio::detached);
    ASSERT_TRUE(RunUntil(io, [&] { return pipeDone && clientGot && targetReset && outcome; }, 30s));
    EXPECT_EQ(clientGot->first.size(), size_t(trickled)) << "the relay was cut while bytes still moved";
    EXPECT_EQ(RelayEndName(outcome->end), "timed-out");
    EXPECT_EQ(outcome->toFirst, uint64_t(trickled));
    EXPECT_EQ(outcome->toSecond, 0u);
    EXPECT_GE(outcome->duration, 1s + 4 * 250ms);
    EXPECT_EQ(clientGot->second, errc::connection_reset) << clientGot->second.message();
    EXPECT_EQ(targetGot->second, vorl::Errc::eof) << "the client's end of sending was passed on";
    EXPECT_TRUE(*targetReset);
}

// Forwards to a connection and tells whether a Write is under way.
class WatchedConn : public DelegatingConn {
public:
    using DelegatingConn::DelegatingConn;
    asio::awaitable<vorl::IoResult> Write(std::span<const std::byte> buf) override {
        ++writesStarted;
        writing = true;
        auto r = co_await inner_->Write(buf);
        writing = false;
        if (onWriteEnd) onWriteEnd(r);
        co_return r;
    }
    // Every write goes through Write, where it is watched.
    vorl::IoResult TryWrite(std::span<const std::byte>) override { return {}; }

    int writesStarted = 0;
    bool writing = false;
    std::function<void(const vorl::IoResult&)> onWriteEnd;
};

TEST(ProxyPipe, TargetThatNeverReadsDoesNotHoldThePipe) {
    asio::io_context io;
    auto [client, first] = LoopbackPair(io);
    auto [second, target] = LoopbackPair(io);
    // Small buffers: the client's data can't all fit between it and the target.
    second.set_option(asio::socket_base::send_buffer_size(4096));
    target.set_option(asio::socket_base::receive_buffer_size(4096));
    auto watched = std::make_shared<WatchedConn>(Wrap(std::move(second)));
    std::weak_ptr<WatchedConn> watchedRef = watched;
    std::optional<vorl::IoResult> lastWrite;
    watched->onWriteEnd = [&](const vorl::IoResult& r) { lastWrite = r; };

    bool pipeDone = false;
    std::optional<RelayOutcome> outcome;
    SpawnPipe(Wrap(std::move(first)), watched, pipeDone, 1s, &outcome);
    watched.reset();

    const size_t total = 16 << 20;
    const Bytes data(total, 'x');
    std::optional<std::pair<boost::system::error_code, size_t>> sent;
    asio::async_write(client, asio::buffer(data), [&](boost::system::error_code ec, size_t n) { sent.emplace(ec, n); });

    // Once the relay's write towards the target is stuck (the same write under
    // way across several checks), the target ends its sending side: the relay
    // is half-closed, and its open direction moves nothing until the bound.
    bool stuck = false;
    int lastWrites = -1, unchangedChecks = 0;
    asio::steady_timer tick(io);
    std::function<void()> check = [&] {
        tick.expires_after(20ms);
        tick.async_wait([&](boost::system::error_code) {
            auto w = watchedRef.lock();
            if (!w) return;
            unchangedChecks = w->writing && w->writesStarted == lastWrites ? unchangedChecks + 1 : 0;
            lastWrites = w->writesStarted;
            if (unchangedChecks >= 5) {
                stuck = true;
                return;
            }
            check();
        });
    };
    check();
    ASSERT_TRUE(RunUntil(io, [&] { return stuck; }));
    target.shutdown(tcp::socket::shutdown_send);

    ASSERT_TRUE(RunUntil(io, [&] { return pipeDone && sent; }));
    // The write that was stuck ended when the pipe aborted its endpoint.
    ASSERT_TRUE(lastWrite);
    EXPECT_TRUE(lastWrite->ec);
    EXPECT_TRUE(sent->first) << "the client's write should fail once the pipe aborted its end";
    EXPECT_LT(sent->second, total);
    // The stuck copy ended too once its endpoint was closed: nothing holds the endpoint.
    ASSERT_TRUE(RunUntil(io, [&] { return watchedRef.expired(); }));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(RelayEndName(outcome->end), "timed-out");
}

// Runs io until probe gives the same value, other than -1, at five checks
// 20 ms apart: what it watches has stopped moving.
bool Settles(asio::io_context& io, const std::function<long()>& probe) {
    long last = -1;
    int unchanged = 0;
    asio::steady_timer tick(io);
    std::function<void()> check = [&] {
        tick.expires_after(20ms);
        tick.async_wait([&](boost::system::error_code) {
            const long now = probe();
            unchanged = now != -1 && now == last ? unchanged + 1 : 0;
            last = now;
            if (unchanged < 5) check();
        });
    };
    check();
    const bool settled = RunUntil(io, [&] { return unchanged >= 5; });
    tick.cancel();
    io.poll();
    return settled;
}

// Applications relayed through a pair of sessions to targets that read
// nothing: each target's relay is stuck in a write towards its target, each
// application's relay in a write towards its stream, whose window is spent.
// When one side goes, every relay ends and lets go of its streams and sockets.
TEST(ProxyPipe, RelaysStuckInAWriteEndWhenASideGoes) {
    struct Chain {
        std::optional<tcp::socket> app, target;
        std::weak_ptr<vorl::Stream> clientStream, serverStream;
        std::weak_ptr<WatchedConn> toTarget;
        bool clientDone = false, serverDone = false;
        std::optional<RelayOutcome> clientEnd, serverEnd;
    };
    using Chains = std::vector<std::unique_ptr<Chain>>;
    using Sessions = vorl::test::SessionPair;
    struct Case {
        const char* name;
        std::function<void(Chains&, Sessions&)> go;
    };
    const Case cases[] = {
        {"the applications reset their connections",
         [](Chains& chains, Sessions&) {
             for (auto& c : chains) {
                 c->app->set_option(asio::socket_base::linger(true, 0));
                 c->app->close();
             }
         }},
        {"the client end resets the streams",
         [](Chains& chains, Sessions&) {
             for (auto& c : chains) c->clientStream.lock()->Abort();
         }},
        {"the client's session ends", [](Chains&, Sessions& s) { s.client->Close(); }},
        {"the server's session ends", [](Chains&, Sessions& s) { s.server->Close(); }},
    };
    constexpr int streams = 2;
    const Bytes data(4 << 20, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto log = std::make_shared<vorl::test::CaptureLog>();
        Sessions sessions =
            vorl::test::MakeSessionPair(io, vorl::test::TestConfig(log), vorl::test::TestConfig(log));
        Chains chains;
        for (int i = 0; i < streams; i++) {
            auto chain = std::make_unique<Chain>();
            auto [app, local] = LoopbackPair(io);
            auto [second, target] = LoopbackPair(io);
            second.set_option(asio::socket_base::send_buffer_size(4096));
            target.set_option(asio::socket_base::receive_buffer_size(4096));
            auto out = Await(io, sessions.client->OpenStream());
            auto in = Await(io, sessions.server->AcceptStream());
            ASSERT_TRUE(out && *out && in && *in);
            chain->clientStream = **out;
            chain->serverStream = **in;
            auto watched = std::make_shared<WatchedConn>(Wrap(std::move(second)));
            chain->toTarget = watched;
            SpawnPipe(Wrap(std::move(local)), std::move(**out), chain->clientDone, 0s, &chain->clientEnd);
            SpawnPipe(std::move(**in), std::move(watched), chain->serverDone, 0s, &chain->serverEnd);
            chain->app.emplace(std::move(app));
            chain->target.emplace(std::move(target));
            asio::async_write(*chain->app, asio::buffer(data), [](boost::system::error_code, size_t) {});
            chains.push_back(std::move(chain));
        }
        // The target's relays stay in one write; then, once every window
        // update sent before has arrived (a ping's answer comes behind them),
        // the streams' windows run out for good.
        ASSERT_TRUE(Settles(io, [&]() -> long {
            long writes = 0;
            for (auto& ch : chains) {
                auto w = ch->toTarget.lock();
                if (!w || !w->writing) return -1;
                writes += w->writesStarted;
            }
            return writes;
        }));
        auto rtt = Await(io, sessions.client->Ping());
        ASSERT_TRUE(rtt && *rtt);
        ASSERT_TRUE(RunUntil(io, [&] {
            for (auto& ch : chains) {
                if (vorl::StreamTestAccess::SendWindow(*ch->clientStream.lock()) != 0) return false;
            }
            return true;
        }));

        c.go(chains, sessions);
        const bool ended = RunUntil(
            io,
            [&] {
                for (auto& ch : chains) {
                    if (!ch->clientEnd || !ch->serverEnd) return false;
                    if (!ch->clientStream.expired() || !ch->serverStream.expired() || !ch->toTarget.expired()) {
                        return false;
                    }
                }
                return sessions.client->NumStreams() == 0 && sessions.server->NumStreams() == 0;
            },
            10s);
        EXPECT_TRUE(ended);
        for (auto& ch : chains) {
            EXPECT_TRUE(ch->clientEnd) << "the application's relay ended";
            EXPECT_TRUE(ch->serverEnd) << "the target's relay ended";
            if (ch->clientEnd) {
                EXPECT_EQ(RelayEndName(ch->clientEnd->end), "reset");
            }
            if (ch->serverEnd) {
                EXPECT_EQ(RelayEndName(ch->serverEnd->end), "reset");
            }
            EXPECT_TRUE(ch->toTarget.expired()) << "the target's socket is let go";
        }
        EXPECT_EQ(sessions.client->NumStreams(), 0u);
        EXPECT_EQ(sessions.server->NumStreams(), 0u);
    }
}

// --- ProxyPipe with in-memory endpoints ---------------------------------------

// What the relay does to its endpoints, by how their inputs end, and the
// outcome it tells. Each input first yields its bytes (the second's move
// before the first input ends); the second input ends only once the relay has
// settled on the first one's end.
TEST(ProxyPipe, EndpointsAreClosedOrAbortedByHowTheirInputsEnd) {
    const error_code eof = vorl::Errc::eof, reset = make_error_code(errc::connection_reset);
    struct Case {
        const char* name;
        error_code firstEnd, secondEnd;
        std::vector<std::string> want;
        RelayEnd end;
    };
    const Case cases[] = {
        {"both end", eof, eof,
         {"second closeWrite", "first closeWrite", "second close", "first close"}, RelayEnd::normal},
        {"first fails", reset, eof, {"second abort", "first abort"}, RelayEnd::reset},
        {"second fails after first ended", eof, reset, {"second closeWrite", "second abort", "first abort"},
         RelayEnd::reset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        std::vector<std::string> events;
        auto first = std::make_shared<test::FakeConn>(io.get_executor(), Bytes{'a', 'b'},
                                                      test::FakeConn::Options{.end = c.firstEnd});
        auto second = std::make_shared<test::FakeConn>(
            io.get_executor(), Bytes{'c'}, test::FakeConn::Options{.end = c.secondEnd, .blockAtEnd = true});
        first->onEvent = [&](const char* e) { events.push_back(std::string("first ") + e); };
        second->onEvent = [&](const char* e) { events.push_back(std::string("second ") + e); };
        std::weak_ptr<test::FakeConn> firstRef = first, secondRef = second;

        bool done = false;
        std::optional<RelayOutcome> outcome;
        SpawnPipe(first, second, done, 0s, &outcome);
        // The relay has acted on the first input's end.
        ASSERT_TRUE(RunUntil(io, [&] { return !events.empty(); }));
        io.poll();
        second->EndInput();
        first.reset();
        second.reset();
        // Both directions end by themselves and let go of the endpoints.
        ASSERT_TRUE(RunUntil(io, [&] { return firstRef.expired() && secondRef.expired(); }));
        EXPECT_EQ(events, c.want);
        EXPECT_TRUE(done);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(RelayEndName(outcome->end), RelayEndName(c.end));
        EXPECT_EQ(outcome->toSecond, 2u);
        EXPECT_EQ(outcome->toFirst, 1u);
    }
}

// --- Dialing and listening ------------------------------------------------------

uint16_t UnusedPort(asio::io_context& io) {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

TEST(DialTarget, RefusedNamesOperationTargetAndReason) {
    asio::io_context io;
    const std::string target = "127.0.0.1:" + std::to_string(UnusedPort(io));
    auto r = Await(io, DialTarget(io.get_executor(), target));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().Text(), "dial tcp " + target + ": connection refused");
    EXPECT_EQ(r->error().code, errc::connection_refused);
}

TEST(DialTarget, ConnectsWithSocketOptions) {
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = std::to_string(listener.local_endpoint().port());
    // A numeric target and a name, which goes through the resolver.
    for (std::string target : {"127.0.0.1:" + port, "localhost:" + port}) {
        auto r = Await(io, DialTarget(io.get_executor(), target));
        ASSERT_TRUE(r);
        ASSERT_TRUE(*r) << r->error().Text();
        testsupport::ExpectTcpOptions((**r)->Socket().native_handle());
        listener.accept();
    }
}

TEST(DialTarget, TimesOutWhenNoAnswerComes) {
    // A listener whose accept queue is full drops further connection requests.
    asio::io_context io;
    tcp::acceptor listener(io);
    listener.open(tcp::v4());
    listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    listener.listen(0);
    const std::string target = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());

    std::vector<std::shared_ptr<TcpConn>> queued;
    Error lastError;
    for (int i = 0; i < 16 && !lastError; ++i) {
        auto r = Await(io, DialTarget(io.get_executor(), target, 300ms));
        ASSERT_TRUE(r);
        if (*r) queued.push_back(**r);
        if (!*r) lastError = r->error();
    }
    EXPECT_EQ(lastError.Text(), "dial tcp " + target + ": i/o timeout") << queued.size() << " connections queued";
    EXPECT_EQ(lastError.code, vorl::Errc::ioTimeout);
}

TEST(Listen, AddressForms) {
    asio::io_context io;
    struct Case {
        std::string addr;
        std::vector<std::string> reachableVia;
    };
    const Case cases[] = {
        {"127.0.0.1:0", {"127.0.0.1"}},
        {"[::1]:0", {"::1"}},
        {":0", {"127.0.0.1", "::1"}},
        {"", {"127.0.0.1", "::1"}},
        {"localhost:0", {"127.0.0.1"}},
    };
    for (const auto& c : cases) {
        auto l = Listen(io.get_executor(), c.addr);
        ASSERT_TRUE(l) << c.addr << ": " << l.error().Text();
        const auto port = l->local_endpoint().port();
        EXPECT_NE(port, 0) << c.addr;
        for (const auto& via : c.reachableVia) {
            tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(tcp::endpoint(asio::ip::make_address(via), port), ec);
            EXPECT_FALSE(ec) << c.addr << " via " << via << ": " << ec.message();
        }
    }
}

TEST(Listen, AcceptedConnectionsHaveTheTcpOptions) {
    asio::io_context io;
    for (std::string addr : {"127.0.0.1:0", ":0"}) {
        SCOPED_TRACE(addr);
        auto l = Listen(io.get_executor(), addr);
        ASSERT_TRUE(l) << l.error().Text();
        tcp::socket client(io);
        client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), l->local_endpoint().port()));
        testsupport::ExpectTcpOptions(l->accept().native_handle());
    }
}

TEST(Listen, ErrorsNameTheAddress) {
    asio::io_context io;
    auto first = Listen(io.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(first);
    const std::string taken = "127.0.0.1:" + std::to_string(first->local_endpoint().port());
    const Error inUse = Listen(io.get_executor(), taken).error();
    EXPECT_EQ(inUse.Text(), "listen tcp " + taken + ": address already in use");
    EXPECT_EQ(inUse.code, errc::address_in_use);
    EXPECT_EQ(Listen(io.get_executor(), "127.0.0.1").error().Text(), "listen tcp 127.0.0.1: missing port in address");
}

TEST(IsTransientAcceptError, SortsErrors) {
    EXPECT_TRUE(IsTransientAcceptError(boost::system::error_code(asio::error::no_descriptors)));
    EXPECT_TRUE(IsTransientAcceptError(error_code(ENFILE, boost::system::system_category())));
    EXPECT_TRUE(IsTransientAcceptError(boost::system::error_code(asio::error::connection_aborted)));
    EXPECT_TRUE(IsTransientAcceptError(error_code(EPERM, boost::system::system_category())));
    EXPECT_FALSE(IsTransientAcceptError(boost::system::error_code(asio::error::operation_aborted)));
    EXPECT_FALSE(IsTransientAcceptError(boost::system::error_code(asio::error::bad_descriptor)));
    EXPECT_FALSE(IsTransientAcceptError(error_code(EINVAL, boost::system::system_category())));
    EXPECT_FALSE(IsTransientAcceptError(vorl::Errc::eof));
}

}  // namespace
}  // namespace tunnel
