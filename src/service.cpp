/*
 * Keeps two process-wide counts, listeners still awaited and listeners stopped, from which
 * readiness is reported and ListenersUp answers. ExpectListeners must store its count before the
 * first ListenerUp lowers it.
 */
#include "service.hpp"

#include <atomic>
#include <string>
#include <systemd/sd-daemon.h>

namespace tunnel {

namespace {

std::atomic<size_t> listenersPending{0};
std::atomic<size_t> listenersDown{0};

}  // namespace

void NotifyService(std::string_view state) { sd_notify(0, std::string(state).c_str()); }

void ExpectListeners(size_t count) {
    listenersPending.store(count, std::memory_order_relaxed);
    if (count == 0) NotifyService("READY=1");
}

void ListenerUp() {
    // fetch_sub returns the count before the decrement: with two expected, the second call gets 1
    // and reports.
    if (listenersPending.fetch_sub(1, std::memory_order_acq_rel) == 1) NotifyService("READY=1");
}

void ListenerDown() { listenersDown.fetch_add(1, std::memory_order_relaxed); }

bool ListenersUp() {
    return listenersPending.load(std::memory_order_acquire) == 0 && listenersDown.load(std::memory_order_relaxed) == 0;
}

}  // namespace tunnel
