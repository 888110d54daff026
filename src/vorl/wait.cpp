/*
 * Parks coroutines on timers and wakes them by cancelling: an aborted timer means woken, an
 * expired one means the deadline passed. WaitList queues Signals in order of arrival. AsyncMutex
 * parks its waiters on such a list.
 */
#include "vorl/wait.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorl {

asio::awaitable<bool> Signal::Wait(Clock::time_point deadline) {
    timer_.expires_at(timerExpiry(deadline));
    auto [ec] = co_await timer_.async_wait(asTuple);
    co_return ec == asio::error::operation_aborted;
}

asio::awaitable<bool> Notify::Wait(Clock::time_point deadline) {
    while (!Take()) {
        auto [ec] = co_await Posted(deadline);
        // A Post can land after the timer expired but before this coroutine resumes; the token
        // then wins over the timeout.
        if (ec != asio::error::operation_aborted && !pending_) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> WaitList::Wait(Signal& s, Clock::time_point deadline) {
    waiters_.push_back(&s);
    bool woken = co_await s.Wait(deadline);
    // A waker has already unlisted s. After a deadline it is still listed, and the pointer must
    // not outlive its Signal.
    auto it = std::find(waiters_.begin(), waiters_.end(), &s);
    if (it != waiters_.end()) waiters_.erase(it);
    co_return woken;
}

void WaitList::WakeAll() {
    std::vector<Signal*> waiters;
    waiters.swap(waiters_);
    for (Signal* s : waiters) s->Wake();
}

void WaitList::WakeOne() {
    if (waiters_.empty()) return;
    Signal* s = waiters_.front();
    waiters_.erase(waiters_.begin());
    s->Wake();
}

asio::awaitable<void> AsyncMutex::Lock(Signal& s) {
    while (locked_) co_await waiters_.Wait(s);
    locked_ = true;
}

void AsyncMutex::Unlock() {
    // The woken waiter resumes later, so a TryLock may get in first; the loop in Lock then waits
    // again.
    locked_ = false;
    waiters_.WakeOne();
}

}  // namespace vorl
