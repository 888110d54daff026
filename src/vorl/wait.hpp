// Waiting primitives for coroutines confined to one executor. None of them is
// thread-safe: a session and everything that waits on it share one thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>
#include <vector>

#include "vorl/conn.hpp"

namespace vorl {

// The expiry of a timer for a deadline; a default time point means none.
inline Clock::time_point timerExpiry(Clock::time_point deadline) {
    return deadline == Clock::time_point{} ? Clock::time_point::max() : deadline;
}

// Parks one coroutine until Wake or a deadline. A woken coroutine must look at
// its condition again: Wake carries no state.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {}

    // Returns false when the deadline passed first. A default time point means none.
    asio::awaitable<bool> Wait(Clock::time_point deadline = {});
    void Wake() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

// A one-slot wake-up token: Post never blocks and coalesces; Wait takes the
// token, waiting for one while none is pending.
class Notify {
public:
    explicit Notify(const asio::any_io_executor& ex) : timer_(ex) {}

    void Post() {
        pending_ = true;
        timer_.cancel();
    }
    // Returns false when the deadline passed before a token came.
    asio::awaitable<bool> Wait(Clock::time_point deadline = {});

    // The parts of Wait, for a caller that must not add a coroutine frame:
    // Take takes a pending token; Posted ends at the next Post or at the
    // deadline, and leaves the token to Take.
    bool Take() { return std::exchange(pending_, false); }
    auto Posted(Clock::time_point deadline) {
        timer_.expires_at(timerExpiry(deadline));
        return timer_.async_wait(asTuple);
    }

private:
    // Waits on the timer itself rather than through a Signal: a parked reader
    // then costs one coroutine frame less.
    asio::steady_timer timer_;
    bool pending_ = false;
};

// A set of parked coroutines, woken all at once or first come first woken.
// Holds no memory while nobody waits (every stream has one).
class WaitList {
public:
    // Parks the caller on its own signal until WakeAll or the deadline.
    asio::awaitable<bool> Wait(Signal& s, Clock::time_point deadline = {});
    void WakeAll();
    void WakeOne();

private:
    std::vector<Signal*> waiters_;
};

// Serialises coroutines across their waits (one holder at a time).
class AsyncMutex {
public:
    // Takes the lock when it is free; never waits.
    bool TryLock() {
        if (locked_) return false;
        locked_ = true;
        return true;
    }
    asio::awaitable<void> Lock(Signal& s);
    void Unlock();
    bool Locked() const { return locked_; }

private:
    bool locked_ = false;
    WaitList waiters_;
};

}  // namespace vorl
