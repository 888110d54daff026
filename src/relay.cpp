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

// Which way a direction of a relay moves bytes.
enum class Direction { toFirst, toSecond };

// What the two copies of one relay share.
struct Relay {
    Relay(std::shared_ptr<vorl::Conn> f, std::shared_ptr<vorl::Conn> s, std::chrono::seconds timeout,
          RelayBytes* b, RelayDone d, RelayBytes* alsoB)
        : first(std::move(f)), second(std::move(s)), halfCloseTimeout(timeout), bytes(b), alsoBytes(alsoB),
          done(std::move(d)) {
        ProcessMetrics().streamsOpened.Add();
        ProcessMetrics().streamsOpen.Add(1);
    }
    ~Relay() { ProcessMetrics().streamsOpen.Add(-1); }

    // Aborts both sides once; the copies' pending operations fail and end
    // them. The first cause is the relay's end.
    void abort(RelayEnd why) {
        if (aborted) return;
        aborted = true;
        abortedBy = why;
        second->Abort();
        first->Abort();
    }

    // Either side failed from outside: a copy blocked in a write towards the
    // other side, which may never end, ends with the relay.
    void failedOutside() {
        if (running > 0) abort(RelayEnd::reset);
    }

    // Tells done how the relay went; called by the copy that ends last.
    void finish() {
        if (!done) return;
        RelayEnd end = abortedBy;
        if (!aborted) end = moved[0] + moved[1] > movedAtHalfClose ? RelayEnd::halfClosed : RelayEnd::normal;
        done(RelayOutcome{moved[size_t(Direction::toSecond)], moved[size_t(Direction::toFirst)],
                          Clock::now() - started, end});
    }

    std::shared_ptr<vorl::Conn> first;
    std::shared_ptr<vorl::Conn> second;
    const std::chrono::seconds halfCloseTimeout;
    RelayBytes* const bytes;  // may be null
    RelayBytes* const alsoBytes;  // may be null
    const RelayDone done;     // may be empty
    const Clock::time_point started = Clock::now();
    uint64_t moved[2] = {0, 0};     // bytes written, by Direction
    uint64_t movedAtHalfClose = 0;  // both ways, when the first direction ended
    int running = 2;                // directions not yet ended
    bool aborted = false;
    RelayEnd abortedBy = RelayEnd::reset;
    bool halfClosed = false;  // one direction has ended: the other stamps lastMoved
    Clock::time_point lastMoved{};
    asio::steady_timer* idleWatch = nullptr;  // woken when the last copy ends
};

// Run by the copy that ended first while the other goes on: aborts the relay
// once the open direction has moved nothing for the bound. A coroutine of its
// own, so that a relay in full flow holds no timer.
asio::awaitable<void> watchIdle(Relay& r) {
    asio::steady_timer timer(r.first->GetExecutor());
    r.idleWatch = &timer;
    while (r.running > 0 && !r.aborted) {
        const auto expiry = r.lastMoved + r.halfCloseTimeout;
        if (Clock::now() >= expiry) {
            r.abort(RelayEnd::timedOut);
            break;
        }
        timer.expires_at(expiry);
        co_await timer.async_wait(vorl::asTuple);
    }
    r.idleWatch = nullptr;
}

asio::awaitable<void> copyTask(std::shared_ptr<Relay> r, Direction dir);

// Parks a direction whose source has nothing to read: no coroutine and no
// buffer stay behind, only the source's wait, and the copy starts again once
// the source is readable (or closed, or failed: the read then tells).
void park(std::shared_ptr<Relay> r, Direction dir) {
    vorl::Conn& src = dir == Direction::toSecond ? *r->first : *r->second;
    // The callback holds no more than the relay and the direction, which an
    // idle relay keeps on the heap.
    src.WhenReadable([r = std::move(r), dir]() mutable {
        auto ex = r->first->GetExecutor();
        asio::co_spawn(ex, copyTask(std::move(r), dir), asio::detached);
    });
}

// Copies one way while the source has data, then parks; ends the direction
// once the source's input ends or a read or write fails. The buffer is taken
// when the source is readable and given back when a read drains it, so an
// idle relay holds none.
asio::awaitable<void> copyTask(std::shared_ptr<Relay> r, Direction dir) {
    vorl::Conn& src = dir == Direction::toSecond ? *r->first : *r->second;
    vorl::Conn& dst = dir == Direction::toSecond ? *r->second : *r->first;
    auto counter = [dir](RelayBytes* b) -> Counter* {
        return b ? (dir == Direction::toSecond ? &b->toTarget : &b->fromTarget) : nullptr;
    };
    Counter* counted = counter(r->bytes);
    Counter* alsoCounted = counter(r->alsoBytes);
    uint64_t& moved = r->moved[size_t(dir)];
    bool ended = false;  // the source's input ended normally
    if (!r->aborted) {
        auto buf = std::make_unique_for_overwrite<std::byte[]>(relayBufferSize);
        for (;;) {
            auto [n, readErr] = co_await src.Read({buf.get(), relayBufferSize});
            if (n > 0) {
                auto [written, writeErr] = co_await dst.Write({buf.get(), n});
                moved += written;
                if (counted) counted->Add(written);
                if (alsoCounted) alsoCounted->Add(written);
                if (writeErr || written < n) break;
                if (r->halfClosed) r->lastMoved = Clock::now();
            }
            if (readErr) {
                ended = readErr == vorl::Errc::eof;
                break;
            }
            // A read that left room drained the source; while data flows, reads fill it.
            if (n < relayBufferSize && !r->aborted) {
                buf.reset();
                park(std::move(r), dir);
                co_return;
            }
        }
    }
    const bool last = --r->running == 0;
    if (!ended || r->aborted) {
        r->abort(RelayEnd::reset);
    } else {
        dst.CloseWrite();
        if (last) {
            r->second->Close();
            r->first->Close();
        } else {
            r->halfClosed = true;
            r->lastMoved = Clock::now();
            r->movedAtHalfClose = r->moved[0] + r->moved[1];
            if (r->halfCloseTimeout.count() > 0) co_await watchIdle(*r);
        }
    }
    if (last) r->finish();
    if (r->idleWatch) r->idleWatch->cancel();
    RelayHeapTrimmer().Ended();
}

}  // namespace

std::string_view RelayEndName(RelayEnd end) {
    switch (end) {
    case RelayEnd::normal: return "normal";
    case RelayEnd::halfClosed: return "half-closed";
    case RelayEnd::reset: return "reset";
    case RelayEnd::timedOut: return "timed-out";
    }
    return "unknown";
}

void ProxyPipe(std::shared_ptr<vorl::Conn> first, std::shared_ptr<vorl::Conn> second,
               std::chrono::seconds halfCloseTimeout, RelayBytes* bytes, RelayDone done, RelayBytes* alsoBytes) {
    auto relay = std::make_shared<Relay>(std::move(first), std::move(second), halfCloseTimeout, bytes, std::move(done),
                                         alsoBytes);
    std::function<void()> onFailure = [weak = std::weak_ptr<Relay>(relay)] {
        if (auto r = weak.lock()) r->failedOutside();
    };
    relay->first->WatchFailure(onFailure);
    relay->second->WatchFailure(std::move(onFailure));
    RelayHeapTrimmer().Started();
    RelayHeapTrimmer().Started();
    park(relay, Direction::toFirst);
    park(std::move(relay), Direction::toSecond);
}

}  // namespace tunnel
