#include "shutdown.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include "listen.hpp"
#include "metrics.hpp"
#include "utils.hpp"

namespace tunnel {

namespace {

struct Tracked {
    std::mutex lock;
    std::vector<std::weak_ptr<vorl::Session>> sessions;
    size_t pruneAt = 64;
};

Tracked& tracked() {
    static Tracked t;
    return t;
}

}  // namespace

void TrackSession(const std::shared_ptr<vorl::Session>& session) {
    auto& t = tracked();
    std::lock_guard guard(t.lock);
    // Sessions that ended are dropped now and then, so the list stays as
    // long as the sessions alive.
    if (t.sessions.size() >= t.pruneAt) {
        std::erase_if(t.sessions, [](const auto& w) { return w.expired(); });
        t.pruneAt = std::max<size_t>(64, 2 * t.sessions.size());
    }
    t.sessions.push_back(session);
}

void StopGracefully(std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    StopAccepting();
    {
        auto& t = tracked();
        std::lock_guard guard(t.lock);
        for (const auto& w : t.sessions) {
            if (auto s = w.lock()) s->GoAway();
        }
    }
    // A relay ends when its connection does; this thread only looks.
    while (ProcessMetrics().streamsOpen.Get() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // What the bound cuts ends with a reset on both sides.
    if (ProcessMetrics().streamsOpen.Get() > 0) AbortTcpConnections();
    Exit(0);
}

}  // namespace tunnel
