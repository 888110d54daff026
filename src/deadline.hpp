// Asynchronous operations raced against a timer.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>

namespace tunnel {

namespace asio = boost::asio;

// Races an asynchronous operation, given deferred, against timer; completes
// with the order of completion, then the outcomes of the operation and of the
// timer. Both are started at once; the first to end cancels the other.
template <typename DeferredOp>
auto raceTimer(DeferredOp op, asio::steady_timer& timer) {
    return asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::deferred);
}

}  // namespace tunnel
