#include "relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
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

// A read whose bytes from `from` on are not yet written, for a copy task to
// write first.
struct Pending {
    std::unique_ptr<std::byte[]> buf;  // relayBufferSize bytes
    size_t from = 0;
    size_t n = 0;  // bytes the read gave
};

void wake(std::shared_ptr<Relay> r, Direction dir);
asio::awaitable<void> copyTask(std::shared_ptr<Relay> r, Direction dir, Pending pending = {});
asio::awaitable<void> endDirection(std::shared_ptr<Relay> r, Direction dir, bool ended);

vorl::Conn& source(Relay& r, Direction dir) { return dir == Direction::toSecond ? *r.first : *r.second; }
vorl::Conn& destination(Relay& r, Direction dir) { return dir == Direction::toSecond ? *r.second : *r.first; }

// Counts bytes a direction wrote.
void count(Relay& r, Direction dir, size_t n) {
    r.moved[size_t(dir)] += n;
    for (RelayBytes* b : {r.bytes, r.alsoBytes}) {
        if (b) (dir == Direction::toSecond ? b->toTarget : b->fromTarget).Add(n);
    }
    if (r.halfClosed && n > 0) r.lastMoved = Clock::now();
}

// Parks a direction whose source has nothing to read: no coroutine and no
// buffer stay behind, only the source's wait, and the direction wakes once
// the source is readable (or closed, or failed: the read then tells).
void park(std::shared_ptr<Relay> r, Direction dir) {
    vorl::Conn& src = source(*r, dir);
    // The callback holds no more than the relay and the direction, which an
    // idle relay keeps on the heap.
    src.WhenReadable([r = std::move(r), dir]() mutable { wake(std::move(r), dir); });
}

// Reads up to this size are written from a wake. A larger one goes on in a
// copy task: the destination may copy what it takes (a stream queues a copy),
// and a copy of that size costs more than the task.
constexpr size_t wakeWriteLimit = 16384;

// The buffer a wake reads into: one per thread, as a wake ends before the
// next one on its thread begins. A copy task may take it; the next wake then
// makes another.
std::unique_ptr<std::byte[]>& wakeBuffer() {
    thread_local std::unique_ptr<std::byte[]> buf;
    if (!buf) buf = std::make_unique_for_overwrite<std::byte[]>(relayBufferSize);
    return buf;
}

// Goes on with a direction in a task of its own. The task holds the relay, so
// the connection stays valid.
void spawn(vorl::Conn& conn, asio::awaitable<void> task) {
    asio::co_spawn(conn.GetExecutor(), std::move(task), asio::detached);
}

// A readable source is read once without a coroutine; what it gives is
// written the same way when the destination takes it at once. A small
// request or reply then costs no task and no pass of the event loop beyond
// its wake. Whatever would wait (a write the destination does not take
// whole, a source with more to come, an end or a failure) goes on in a copy
// task, with the bytes not yet written.
void wake(std::shared_ptr<Relay> r, Direction dir) {
    vorl::Conn& src = source(*r, dir);
    if (r->aborted) {
        spawn(src, endDirection(std::move(r), dir, false));
        return;
    }
    std::unique_ptr<std::byte[]>& wakeBuf = wakeBuffer();
    const std::span<std::byte> buf(wakeBuf.get(), relayBufferSize);
    const std::optional<vorl::IoResult> got = src.TryRead(buf);
    if (!got) {
        spawn(src, copyTask(std::move(r), dir));
        return;
    }
    if (got->ec) {
        spawn(src, endDirection(std::move(r), dir, got->ec == vorl::Errc::eof));
        return;
    }
    size_t written = 0;
    if (got->n <= wakeWriteLimit) {
        const vorl::IoResult put = destination(*r, dir).TryWrite(buf.first(got->n));
        count(*r, dir, put.n);
        if (put.ec) {
            spawn(src, endDirection(std::move(r), dir, false));
            return;
        }
        // A read that left room drained the source.
        if (put.n == got->n) {
            park(std::move(r), dir);
            return;
        }
        written = put.n;
    }
    Pending rest{std::move(wakeBuf), written, got->n};
    spawn(src, copyTask(std::move(r), dir, std::move(rest)));
}

// Copies one way, first what pending holds, while the source has data; then
// parks, or ends the direction once the source's input ends or a read or
// write fails. The buffer is given back when a read drains the source, so
// an idle relay holds none.
asio::awaitable<void> copyTask(std::shared_ptr<Relay> r, Direction dir, Pending pending) {
    vorl::Conn& src = source(*r, dir);
    vorl::Conn& dst = destination(*r, dir);
    auto buf = pending.buf ? std::move(pending.buf) : std::make_unique_for_overwrite<std::byte[]>(relayBufferSize);
    size_t from = pending.from;
    size_t n = pending.n;
    error_code readErr;
    bool ended = false;  // the source's input ended normally
    for (;;) {
        if (n > from) {
            auto [written, writeErr] = co_await dst.Write({buf.get() + from, n - from});
            count(*r, dir, written);
            if (writeErr || written < n - from) break;
        }
        if (readErr) {
            ended = readErr == vorl::Errc::eof;
            break;
        }
        if (r->aborted) break;
        // A read that left room drained the source; while data flows, reads fill it.
        if (n > 0 && n < relayBufferSize) {
            buf.reset();
            park(std::move(r), dir);
            co_return;
        }
        from = 0;
        const vorl::IoResult got = co_await src.Read({buf.get(), relayBufferSize});
        n = got.n;
        readErr = got.ec;
    }
    buf.reset();
    co_await endDirection(std::move(r), dir, ended);
}

// Ends a direction: its input ended normally (ended) or the relay fails.
asio::awaitable<void> endDirection(std::shared_ptr<Relay> r, Direction dir, bool ended) {
    const bool last = --r->running == 0;
    if (!ended || r->aborted) {
        r->abort(RelayEnd::reset);
    } else {
        destination(*r, dir).CloseWrite();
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
