#include "relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "heap.hpp"

namespace tunnel {

namespace {

// Which way a copy task of a pipe moves bytes.
enum class Direction { toFirst, toSecond };

// Copies one way between the pipe's endpoints until the source ends or a read
// or write fails, then closes second and then first: the other copy, still
// waiting on one of them, ends on that. The buffer is held only while data
// flows: taken once the source has something to read, given back when a read
// drains it, so an idle relay holds none.
asio::awaitable<void> copyTask(std::shared_ptr<vorl::Conn> first, std::shared_ptr<vorl::Conn> second,
                               Direction dir) {
    vorl::Conn& src = dir == Direction::toSecond ? *first : *second;
    vorl::Conn& dst = dir == Direction::toSecond ? *second : *first;
    RelayHeapTrimmer().Started();
    std::unique_ptr<std::byte[]> buf;
    for (;;) {
        if (!buf) {
            co_await src.WaitReadable();
            buf = std::make_unique_for_overwrite<std::byte[]>(relayBufferSize);
        }
        auto [n, readErr] = co_await src.Read({buf.get(), relayBufferSize});
        if (n > 0) {
            auto [written, writeErr] = co_await dst.Write({buf.get(), n});
            if (writeErr || written < n) break;
        }
        if (readErr) break;
        // A read that left room drained the source; while data flows, reads fill it.
        if (n < relayBufferSize) buf.reset();
    }
    second->Close();
    first->Close();
    RelayHeapTrimmer().Ended();
}

}  // namespace

asio::awaitable<void> ProxyPipe(std::shared_ptr<vorl::Conn> first, std::shared_ptr<vorl::Conn> second) {
    // One copy runs as a task of its own; the other is what the caller awaits.
    // No frame of the pipe's own stays parked beside them.
    asio::co_spawn(first->GetExecutor(), copyTask(first, second, Direction::toFirst), asio::detached);
    return copyTask(std::move(first), std::move(second), Direction::toSecond);
}

}  // namespace tunnel
