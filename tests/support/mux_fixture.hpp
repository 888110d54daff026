// Test fixtures for the multiplexing layer: an io_context driven by the test
// thread, socket pairs, sessions over them and a capturing log writer.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorl/session.hpp"

namespace vorl {

// Lets tests move a session's stream ID counter.
struct SessionTestAccess {
    static void SetNextStreamID(Session& s, uint32_t id) { s.nextStreamID_ = id; }
    static int64_t SynInflight(const Session& s) { return s.core_.SynInflight(); }
    static size_t InflightCount(const Session& s) { return s.core_.InflightCount(); }
    static size_t QueuedFrames(const Session& s) { return s.sendQueue_.size(); }
    // Queues a go-away with the reason; on the session's executor.
    static asio::awaitable<error_code> SendGoAway(std::shared_ptr<Session> s, uint32_t reason) {
        const header h = s->core_.GoAway(reason);
        co_return co_await s->sendNoWait(h);
    }
};

// Lets tests see what a stream holds.
struct StreamTestAccess {
    static size_t SealBufferBytes(const Stream& s) { return s.sealBuf_.capacity(); }
    static uint32_t SendWindow(const Stream& s) { return s.rec_->sendWindow; }
};

namespace test {

// A result as its value (empty on an error) and its error, for tests that
// look at both.
template <class T>
std::pair<T, error_code> Parts(boost::system::result<T> r) {
    if (!r) return {T{}, r.error()};
    return {std::move(*r), {}};
}

using namespace std::chrono_literals;

// Collects log lines; Contains waits for nothing, it looks at what is there.
class CaptureLog : public LogWriter {
public:
    void Write(std::string_view line) override {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // True when some line holds text after its date and time prefix.
    bool Contains(std::string_view text) const;
    std::string All() const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Drives an io_context from the test thread.
class Loop {
public:
    asio::io_context io;

    // Runs the coroutine to completion, failing the test when it takes longer than limit.
    template <typename T>
    T Run(asio::awaitable<T> a, std::chrono::milliseconds limit = 20s) {
        std::optional<T> result;
        asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
            if (e) std::rethrow_exception(e);
            result.emplace(std::move(v));
        });
        RunUntil([&] { return result.has_value(); }, limit);
        if (!result) throw std::runtime_error("coroutine did not finish in time");
        return std::move(*result);
    }
    void Run(asio::awaitable<void> a, std::chrono::milliseconds limit = 20s);

    // Runs handlers until pred holds or the limit passes; returns pred().
    template <typename Pred>
    bool RunUntil(Pred pred, std::chrono::milliseconds limit = 20s) {
        // pred may read what other processes change (/proc): its first true
        // is the answer, not asked again.
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (pred()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (io.stopped()) io.restart();
            io.run_one_for(20ms);
        }
    }
    // Runs whatever is ready for a short while.
    void Settle(std::chrono::milliseconds d = 50ms);
};

// A connected pair of stream sockets on loop.io.
std::pair<Session::Socket, Session::Socket> SocketPair(asio::io_context& io);

std::shared_ptr<Config> TestConfig(std::shared_ptr<CaptureLog> log, std::string cipher = "");

// Two sessions over one socket pair; both are closed when the pair goes.
struct SessionPair {
    std::shared_ptr<Session> client;
    std::shared_ptr<Session> server;

    asio::io_context* io = nullptr;

    SessionPair(asio::io_context& ctx, std::shared_ptr<Session> c, std::shared_ptr<Session> s)
        : client(std::move(c)), server(std::move(s)), io(&ctx) {}
    SessionPair(SessionPair&& o) noexcept
        : client(std::move(o.client)), server(std::move(o.server)), io(o.io) {}
    ~SessionPair() {
        if (client) client->Close();
        if (server) server->Close();
        // Let the sessions' tasks see the shutdown and end.
        if (io) {
            io->restart();
            for (int i = 0; i < 10; i++) io->poll();
        }
    }
};
SessionPair MakeSessionPair(asio::io_context& io, std::shared_ptr<Config> clientCfg,
                            std::shared_ptr<Config> serverCfg);

std::vector<std::byte> RandomBytes(size_t n, uint32_t seed);

// The bytes of one frame as a raw peer sends them: the header, then payload,
// which may be shorter or longer than length says.
std::vector<uint8_t> Frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                           const std::vector<uint8_t>& payload = {});

// Runs the coroutines concurrently on the current executor and waits for all.
asio::awaitable<void> All(std::vector<asio::awaitable<void>> tasks);

// Reads until want bytes came or the stream ended.
asio::awaitable<std::vector<std::byte>> ReadAll(Conn& c, size_t want);

}  // namespace test
}  // namespace vorl
