// Running coroutines to completion in tests, with a bound on the wait, and
// connected loopback sockets.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <optional>
#include <utility>

namespace tunnel::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs io until done() holds or the limit passes; false on time-out.
bool RunUntil(asio::io_context& io, const std::function<bool()>& done,
              std::chrono::steady_clock::duration limit = std::chrono::seconds(20));

// Runs the coroutine on io to its end and returns its result, or nothing when
// it did not finish in time (the test has then failed).
template <typename T>
std::optional<T> Await(asio::io_context& io, asio::awaitable<T> task,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    // Shared with the handler, which may outlive this call when time runs out.
    struct State {
        std::optional<T> result;
        bool finished = false;
    };
    auto state = std::make_shared<State>();
    asio::co_spawn(io, std::move(task), [state](std::exception_ptr e, T value) {
        state->finished = true;
        if (e) {
            ADD_FAILURE() << "coroutine threw";
            return;
        }
        state->result.emplace(std::move(value));
    });
    if (!RunUntil(io, [&] { return state->finished; }, limit)) ADD_FAILURE() << "coroutine did not finish in time";
    return std::move(state->result);
}

// Both ends of a fresh loopback TCP connection (127.0.0.1), on io.
std::pair<tcp::socket, tcp::socket> LoopbackPair(asio::io_context& io);

}  // namespace tunnel::test
