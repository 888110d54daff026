/*
 * Counts work in progress and returns the allocator's free pages to the system once a burst is
 * over. Started raises the count and its peak; Ended compares the two and may request a trim.
 * requested_ and trimming_ together keep one trimming thread at a time per HeapTrimmer without
 * losing a request.
 */
#include "heap.hpp"

#include <malloc.h>
#include <thread>

namespace tunnel {

void KeepHeapSlackForRelays() { mallopt(M_TOP_PAD, 1 << 20); }

void HeapTrimmer::Started() {
    int64_t n = live_.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t peak = peak_.load(std::memory_order_relaxed);
    while (n > peak && !peak_.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
    }
}

void HeapTrimmer::Ended() {
    int64_t n = live_.fetch_sub(1, std::memory_order_relaxed) - 1;
    int64_t peak = peak_.load(std::memory_order_relaxed);
    // With a peak of 3000 this holds at n = 1500. With a peak of 1000 it can't hold, as fewer than
    // 1024 can end, and the trim waits for n = 0.
    const bool halved = peak - n >= minEnded && n <= peak / 2;
    const bool allEnded = n == 0 && peak >= minEnded / 8;
    if (!halved && !allEnded) return;
    peak_.store(n, std::memory_order_relaxed);
    requested_.store(true, std::memory_order_release);
    // A trim under way goes round once more for this request.
    if (trimming_.exchange(true, std::memory_order_acq_rel)) return;
    // The detached thread goes on using this object, so a trimmer must outlive it, as the static
    // ones below do.
    std::thread([this] {
        for (;;) {
            while (requested_.exchange(false, std::memory_order_acq_rel)) malloc_trim(0);
            trimming_.store(false, std::memory_order_release);
            // A request that came after the last look found this thread still running.
            if (!requested_.load(std::memory_order_acquire) || trimming_.exchange(true, std::memory_order_acq_rel)) {
                return;
            }
        }
    }).detach();
}

HeapTrimmer& RelayHeapTrimmer() {
    static HeapTrimmer trimmer;
    return trimmer;
}

HeapTrimmer& HandshakeHeapTrimmer() {
    static HeapTrimmer trimmer;
    return trimmer;
}

}  // namespace tunnel
