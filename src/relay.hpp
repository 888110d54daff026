// The relay between two connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "metrics.hpp"
#include "vorl/conn.hpp"

namespace tunnel {

namespace asio = boost::asio;

// A direction's buffer while data flows: large enough that a bulk transfer
// costs few system calls, below malloc's threshold for a mapping of its own
// (128 KiB), which would cost an mmap and a munmap per wake-up.
constexpr size_t relayBufferSize = 65536;

// How a relay ended.
enum class RelayEnd {
    normal,      // both inputs ended; nothing moved after the first one ended
    halfClosed,  // both inputs ended; bytes moved the other way after the first one ended
    reset,       // a read or write failed or came short on either side
    timedOut,    // one input ended, then the other direction moved nothing for the bound
};

// "normal", "half-closed", "reset" or "timed-out".
std::string_view RelayEndName(RelayEnd end);

// What a relay did, told once when both of its directions have ended.
struct RelayOutcome {
    uint64_t toSecond = 0;  // bytes written to the second connection
    uint64_t toFirst = 0;   // bytes written to the first connection
    std::chrono::steady_clock::duration duration{};  // from the relay's start to its end
    RelayEnd end = RelayEnd::normal;
};

using RelayDone = std::function<void(const RelayOutcome&)>;

// Relays both ways between two connections. The end of one direction's input
// is passed on as the end of the other side's output (CloseWrite) while the
// other direction goes on. The relay ends when both directions have ended
// (then both are closed, second first), when a read or write fails or comes
// short on either side or either side fails from outside (Conn::WatchFailure;
// then both are aborted, so each peer sees a reset, even while a write towards
// a side that reads nothing is under way), or when one direction has ended and
// the other has moved no byte for halfCloseTimeout (aborted too; zero means no
// bound). Takes ownership of both
// connections; logs nothing. Returns at once: the relay runs by itself on the
// connections' executor (both must share one; call it there), and while a
// direction has nothing to read it holds no coroutine and no buffer.
// Bytes from first to second count as towards the target in bytes, when given;
// every relay counts as a stream in the process's metrics while it runs.
// done, when given, is called once with the outcome when the relay has ended,
// on the connections' executor (not when the relay's tasks are destroyed unfinished).
// alsoBytes, when given, counts the same bytes a second time (a client's own figures).
void ProxyPipe(std::shared_ptr<vorl::Conn> first, std::shared_ptr<vorl::Conn> second,
               std::chrono::seconds halfCloseTimeout, RelayBytes* bytes = nullptr, RelayDone done = {},
               RelayBytes* alsoBytes = nullptr);

}  // namespace tunnel
