// Test support for the session pool: a loopback server that makes a Server
// session of every accepted connection and echoes its streams, a look into a
// pool's slots, and helpers that run stream work on the stream's executor.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mux_fixture.hpp"
#include "vorl/pool.hpp"

namespace vorl {

// Reads and moves a pool's internals.
struct PoolTestAccess {
    static std::shared_ptr<Session> Slot(Pool& p, uint32_t i) {
        const Pool::slot* s = p.findSlot(i);
        return s ? s->session.load() : nullptr;
    }
    // The sessions in the slots.
    static std::vector<std::shared_ptr<Session>> Sessions(Pool& p) {
        std::vector<std::shared_ptr<Session>> found;
        eachSlot(p, [&](Pool::slot& s) {
            if (auto session = s.session.load()) found.push_back(session);
        });
        return found;
    }
    // Slot records the pool holds.
    static size_t SlotsHeld(Pool& p) {
        size_t n = 0;
        eachSlot(p, [&](Pool::slot&) { n++; });
        return n;
    }
    static void SetRR(Pool& p, uint32_t v) { p.rr_ = v; }
    static uint32_t RR(const Pool& p) { return p.rr_.load(); }
    static void SetDialTimeout(Pool& p, std::chrono::steady_clock::duration d) { p.dialTimeout_ = d; }
    static void SetRedialBackoff(Pool& p, std::chrono::steady_clock::duration d) { p.redialBackoff_ = d; }
    // Opens waiting for a dial, over every slot.
    static size_t Waiting(Pool& p) {
        std::lock_guard guard(p.lock_);
        size_t n = 0;
        eachSlot(p, [&](Pool::slot& s) { n += s.dialing ? s.dialing->waiters.size() : 0; });
        return n;
    }

private:
    // Calls f on every slot record the pool holds.
    template <typename F>
    static void eachSlot(Pool& p, F f) {
        const size_t blocks = size_t((p.reachable_ + Pool::slotsPerBlock - 1) / Pool::slotsPerBlock);
        for (size_t b = 0; b < blocks; b++) {
            Pool::slot* block = p.blocks_[b].load();
            if (!block) continue;
            for (uint32_t k = 0; k < p.blockLength(b); k++) f(block[k]);
        }
    }
};

namespace test {

// A TCP server on 127.0.0.1, run by a thread of its own. Every accepted
// connection becomes a Server session whose streams are accepted and echoed.
class PoolServer {
public:
    // port 0: the system picks one. hold: streams are left unaccepted (so the
    // peer gets no ACK) until Release. synsUnanswered: the server's accept
    // queue is full (one connection of its own, a backlog of zero) and nothing
    // is accepted, so the SYNs of a dial go unanswered until StartAccepting.
    explicit PoolServer(uint16_t port = 0, bool hold = false, bool synsUnanswered = false);
    ~PoolServer();
    PoolServer(const PoolServer&) = delete;
    PoolServer& operator=(const PoolServer&) = delete;

    uint16_t Port() const { return port_; }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

    // Connections accepted so far; sessions of them not ended yet.
    int Accepted() const;
    int Live() const;
    // Streams the sessions carry, held ones included. Not from the server's thread.
    size_t Streams();
    // Client-side ports of the accepted connections, in order.
    std::vector<uint16_t> PeerPorts() const;
    // Waits until pred holds (checked whenever a connection comes or goes);
    // returns pred() at the end.
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s);

    // Lets held streams through.
    void Release();
    // Sends go-away (reason normal) on every session made so far; the
    // connections stay up.
    void GoAway();
    // Ends the full accept queue of synsUnanswered: the server's own
    // connection goes, and every connection is accepted from then on. A dial
    // waiting meanwhile completes at its next SYN retransmission.
    void StartAccepting();
    // Closes every session made so far.
    void CloseAll();

private:
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serve(std::shared_ptr<Session> s);

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    asio::ip::tcp::acceptor acceptor_{io_};
    asio::ip::tcp::socket filler_{io_};  // fills the accept queue of synsUnanswered
    uint16_t port_ = 0;
    bool released_;  // on the server's thread only
    asio::steady_timer gate_{io_, asio::steady_timer::time_point::max()};
    std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();

    mutable std::mutex mu_;
    std::condition_variable changed_;
    int accepted_ = 0;
    int live_ = 0;
    uint64_t changes_ = 0;
    bool stopped_ = false;
    std::vector<uint16_t> peerPorts_;
    std::vector<std::shared_ptr<Session>> sessions_;

    std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
uint16_t ClosedPort();

// The descriptor of this process's TCP socket bound to the local port, or -1.
int SocketWithLocalPort(uint16_t port);

// Streams a session carries, read on the session's executor; 0 for none.
asio::awaitable<size_t> StreamCount(std::shared_ptr<Session> s);

// Writes msg to the stream and reads back as many bytes, on the stream's
// executor; returns what came back (shorter when the stream failed).
asio::awaitable<std::string> Echo(std::shared_ptr<Stream> s, std::string msg);

// Closes the streams on their executors.
asio::awaitable<void> CloseAll(std::vector<std::shared_ptr<Stream>> streams);

}  // namespace test
}  // namespace vorl
