/*
 * Lets a test drive both ends of a session in its own thread. Loop runs the io_context in short
 * slices until a condition holds, and MakeSessionPair gives the two ends of an AF_UNIX socket pair
 * to Client and Server. The log a config names collects lines under a mutex, while the coroutine
 * helpers advance only as long as the context is being run.
 */
#include "support/mux_fixture.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <random>

#include "vorl/const.hpp"

namespace vorl::test {

bool CaptureLog::Contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
        // The size check comes first because substr(20) throws on a line shorter than the prefix.
        if (l.size() >= 20 && l.substr(20).find(text) != std::string::npos) return true;
    }
    return false;
}

std::string CaptureLog::All() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
}

void Loop::Run(asio::awaitable<void> a, std::chrono::milliseconds limit) {
    bool done = false;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
        // The rethrow leaves through run_one_for and RunUntil, so the coroutine's exception
        // reaches the caller of Run.
        if (e) std::rethrow_exception(e);
        done = true;
    });
    RunUntil([&] { return done; }, limit);
    if (!done) throw std::runtime_error("coroutine did not finish in time");
}

void Loop::Settle(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) io.restart();
        io.run_one_for(5ms);
    }
}

std::pair<Session::Socket, Session::Socket> SocketPair(asio::io_context& io) {
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    asio::generic::stream_protocol proto(AF_UNIX, 0);
    // release() gives up the descriptor, so a and b don't close it when they go out of scope.
    return {Session::Socket(io, proto, a.release()), Session::Socket(io, proto, b.release())};
}

std::shared_ptr<Config> TestConfig(std::shared_ptr<CaptureLog> log, std::string cipher) {
    auto c = DefaultConfig();
    c->LogOutput = std::move(log);
    c->CipherType = std::move(cipher);
    c->Password = "test password";
    return c;
}

SessionPair MakeSessionPair(asio::io_context& io, std::shared_ptr<Config> clientCfg,
                            std::shared_ptr<Config> serverCfg) {
    auto [a, b] = SocketPair(io);
    auto [c, cerr] = Parts(Client(a, std::move(clientCfg)));
    auto [s, serr] = Parts(Server(b, std::move(serverCfg)));
    // EXPECT_FALSE records a failure and goes on; Parts then gave a null session, which is why the
    // pair's destructor tests each pointer.
    EXPECT_FALSE(cerr);
    EXPECT_FALSE(serr);
    return SessionPair(io, c, s);
}

std::vector<std::byte> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::byte> v(n);
    for (auto& b : v) b = std::byte(rng());
    return v;
}

asio::awaitable<void> All(std::vector<asio::awaitable<void>> tasks) {
    auto ex = co_await asio::this_coro::executor;
    Signal done(ex);
    // The handlers count down this local, which stays valid because the frame waits for zero. An
    // empty list returns without waiting.
    size_t left = tasks.size();
    for (auto& t : tasks) {
        asio::co_spawn(ex, std::move(t), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            if (--left == 0) done.Wake();
        });
    }
    while (left > 0) co_await done.Wait();
}

asio::awaitable<std::vector<std::byte>> ReadAll(Conn& c, size_t want) {
    std::vector<std::byte> got;
    std::vector<std::byte> buf(64 * 1024);
    while (got.size() < want) {
        auto [n, ec] = co_await c.Read(buf);
        // Bytes that came along with an error are kept. The result can exceed want: for 100000, a
        // first read of 65536 may be followed by another just as long.
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        if (ec) break;
    }
    co_return got;
}

std::vector<uint8_t> Frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                           const std::vector<uint8_t>& payload) {
    header h;
    h.encode(type, flags, id, length);
    std::vector<uint8_t> b(h.b.begin(), h.b.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

}  // namespace vorl::test
