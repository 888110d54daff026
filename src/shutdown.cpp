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
    bool stopping = false;  // set once; no session is tracked after it
};

Tracked& tracked() {
    static Tracked t;
    return t;
}

}  // namespace

bool TrackSession(const std::shared_ptr<vorl::Session>& session) {
    auto& t = tracked();
    std::lock_guard guard(t.lock);
    if (t.stopping) return false;
    // Sessions that ended are dropped now and then, so the list stays as
    // long as the sessions alive.
    if (t.sessions.size() >= t.pruneAt) {
        std::erase_if(t.sessions, [](const auto& w) { return w.expired(); });
        t.pruneAt = std::max<size_t>(64, 2 * t.sessions.size());
    }
    t.sessions.push_back(session);
    return true;
}

void StopGracefully(std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto& t = tracked();
    {
        // From here a session made later, for a connection accepted before
        // or a handshake that completes now, gets no stream.
        std::lock_guard guard(t.lock);
        t.stopping = true;
    }
    StopAccepting();
    {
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
