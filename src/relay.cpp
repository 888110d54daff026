#include "relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>

#include "heap.hpp"
#include "vorl/const.hpp"

namespace tunnel {

namespace {

using vorl::Clock;

// What the two copies of one relay share.
struct Relay {
    Relay(std::shared_ptr<vorl::Conn> f, std::shared_ptr<vorl::Conn> s, std::chrono::seconds timeout,
          RelayBytes* b)
        : first(std::move(f)), second(std::move(s)), halfCloseTimeout(timeout), bytes(b) {
        ProcessMetrics().streamsOpened.Add();
        ProcessMetrics().streamsOpen.Add(1);
    }
    ~Relay() { ProcessMetrics().streamsOpen.Add(-1); }

    // Aborts both sides once; the copies' pending operations fail and end them.
    void abort() {
        if (aborted) return;
        aborted = true;
        second->Abort();
        first->Abort();
    }

    std::shared_ptr<vorl::Conn> first;
    std::shared_ptr<vorl::Conn> second;
    const std::chrono::seconds halfCloseTimeout;
    RelayBytes* const bytes;  // may be null
    int running = 2;          // copies still moving bytes
    bool aborted = false;
    bool halfClosed = false;  // one direction has ended: the other stamps lastMoved
    Clock::time_point lastMoved{};
    asio::steady_timer* idleWatch = nullptr;  // woken when the last copy ends
};

// Which way a copy task of a pipe moves bytes.
enum class Direction { toFirst, toSecond };

// Run by the copy that ended first while the other goes on: aborts the relay
// once the open direction has moved nothing for the bound. A coroutine of its
// own, so that a relay in full flow holds no timer.
asio::awaitable<void> watchIdle(Relay& r) {
    asio::steady_timer timer(r.first->GetExecutor());
    r.idleWatch = &timer;
    while (r.running > 0 && !r.aborted) {
        const auto expiry = r.lastMoved + r.halfCloseTimeout;
        if (Clock::now() >= expiry) {
            r.abort();
            break;
        }
        timer.expires_at(expiry);
        co_await timer.async_wait(vorl::asTuple);
    }
    r.idleWatch = nullptr;
}

// Copies one way until the source's input ends or a read or write fails. The
// buffer is held only while data flows: taken once the source has something
// to read, given back when a read drains it, so an idle relay holds none.
asio::awaitable<void> copyTask(std::shared_ptr<Relay> r, Direction dir) {
    vorl::Conn& src = dir == Direction::toSecond ? *r->first : *r->second;
    vorl::Conn& dst = dir == Direction::toSecond ? *r->second : *r->first;
    Counter* moved = r->bytes ? (dir == Direction::toSecond ? &r->bytes->toTarget : &r->bytes->fromTarget) : nullptr;
    RelayHeapTrimmer().Started();
    std::unique_ptr<std::byte[]> buf;
    bool ended = false;  // the source's input ended normally
    for (;;) {
        if (!buf) {
            co_await src.WaitReadable();
            if (r->aborted) break;
            buf = std::make_unique_for_overwrite<std::byte[]>(relayBufferSize);
        }
        auto [n, readErr] = co_await src.Read({buf.get(), relayBufferSize});
        if (n > 0) {
            auto [written, writeErr] = co_await dst.Write({buf.get(), n});
            if (moved) moved->Add(written);
            if (writeErr || written < n) break;
            if (r->halfClosed) r->lastMoved = Clock::now();
        }
        if (readErr) {
            ended = readErr == vorl::Errc::eof;
            break;
        }
        // A read that left room drained the source; while data flows, reads fill it.
        if (n < relayBufferSize) buf.reset();
    }
    buf.reset();
    --r->running;
    if (!ended || r->aborted) {
        r->abort();
    } else {
        dst.CloseWrite();
        if (r->running == 0) {
            r->second->Close();
            r->first->Close();
        } else {
            r->halfClosed = true;
            r->lastMoved = Clock::now();
            if (r->halfCloseTimeout.count() > 0) co_await watchIdle(*r);
        }
    }
    if (r->idleWatch) r->idleWatch->cancel();
    RelayHeapTrimmer().Ended();
}

}  // namespace

asio::awaitable<void> ProxyPipe(std::shared_ptr<vorl::Conn> first, std::shared_ptr<vorl::Conn> second,
                                std::chrono::seconds halfCloseTimeout, RelayBytes* bytes) {
    auto ex = first->GetExecutor();
    auto relay = std::make_shared<Relay>(std::move(first), std::move(second), halfCloseTimeout, bytes);
    // One copy runs as a task of its own; the other is what the caller awaits.
    // No frame of the pipe's own stays parked beside them.
    asio::co_spawn(ex, copyTask(relay, Direction::toFirst), asio::detached);
    return copyTask(std::move(relay), Direction::toSecond);
}

}  // namespace tunnel
