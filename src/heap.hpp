// Heap tuning for relays: slack at the top of each thread's heap, and giving
// a burst's memory back once its relays have ended.
#pragma once

#include <atomic>
#include <cstdint>

namespace tunnel {

// Keeps 1 MiB of free memory at the top of each thread's heap. Relays take a
// buffer when data comes and give it back when they have drained their source:
// with many connections per thread the top of the heap rises and falls by
// tens of such buffers, and without the slack the allocator hands those pages
// back to the system and faults them in again on nearly every request. Call
// once, before the worker threads start.
void KeepHeapSlackForRelays();

// The allocator keeps what a burst of connections freed: the resident size
// would stay at the burst's peak and creep upward with each later burst, as
// new connections land on other free pages. Once many relays have ended since
// the peak and at most half as many remain, or every relay of a burst has
// ended, the free pages go back to the system, on a thread of its own so that
// no worker waits for it. It counts directions, two per relay.
class HeapTrimmer {
public:
    void Started();
    void Ended();

private:
    static constexpr int64_t minEnded = 2 * 512;
    std::atomic<int64_t> live_{0};
    std::atomic<int64_t> peak_{0};  // most copies at once since the last trim
    std::atomic<bool> requested_{false};
    std::atomic<bool> trimming_{false};
};

// The trimmer of the process's relays.
HeapTrimmer& RelayHeapTrimmer();

// The trimmer of the server's TLS handshakes, counted one per handshake: a
// flood of connections that never finish one leaves its memory behind too.
HeapTrimmer& HandshakeHeapTrimmer();

}  // namespace tunnel
