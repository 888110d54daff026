/*
 * Builds the callback that logs a relay's end, or an empty one while a process-wide switch is off.
 * The switch is read when the callback is built, so a later change leaves existing callbacks as
 * they are.
 */
#include "stream_log.hpp"

#include <atomic>
#include <fmt/format.h>

#include "utils.hpp"

namespace tunnel {

namespace {

std::atomic<bool> streamLogOn{false};

}  // namespace

void SetStreamLog(bool on) { streamLogOn.store(on, std::memory_order_relaxed); }

RelayDone StreamEndLog(std::string service, std::string target, std::string client) {
    if (!streamLogOn.load(std::memory_order_relaxed)) return {};
    // The leading space lets the format append this directly after the end reason.
    if (!client.empty()) client = " client=" + client;
    return [service = std::move(service), target = std::move(target), client = std::move(client)](const RelayOutcome& o) {
        const double seconds = std::chrono::duration<double>(o.duration).count();
        Log().Printf("stream end service={} target={} to_target={} from_target={} duration={:.3f}s end={}{}", service,
                     target, o.toSecond, o.toFirst, seconds, RelayEndName(o.end), client);
    };
}

}  // namespace tunnel
