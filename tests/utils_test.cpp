/*
 * Checks error texts and codes, log line limiting, signal queueing and round-robin worker
 * contexts. The limiter tests pass in made-up times instead of sleeping, while the signal tests
 * send real signals to the test's own process. There, an Arrivals object passes its observer to a
 * SignalWatch, and a test waits for the expected number of arrivals before it takes signals out,
 * so that kept and dropped are settled first.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <csignal>
#include <future>
#include <set>
#include <unistd.h>

#include "utils.hpp"
#include "vorl/const.hpp"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

TEST(Error, TextSaysWhereAndCodeSaysWhat) {
    struct Case {
        Error err;
        std::string text;
        error_code code;
    };
    const Case cases[] = {
        {PathError("open", "x.json", EACCES), "open x.json: permission denied", vorl::SystemError(EACCES)},
        {InContext("dial tcp 10.0.0.5:22", vorl::SystemError(ECONNREFUSED)), "dial tcp 10.0.0.5:22: connection refused",
         vorl::SystemError(ECONNREFUSED)},
        {InContext("address x", vorl::Errc::missingPort), "address x: missing port in address",
         vorl::Errc::missingPort},
        // Without a text an error reads as its code.
        {Errc::unknownFileType, "Unknown file type", Errc::unknownFileType},
        {vorl::SystemError(ECONNRESET), "connection reset by peer", vorl::SystemError(ECONNRESET)},
        {Error(Errc::invalidConfig, "json: PoolSize must be an integer, not string"),
         "json: PoolSize must be an integer, not string", Errc::invalidConfig},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.err) << c.text;
        EXPECT_EQ(c.err.Text(), c.text);
        // Context changes only the text: the refused dial still compares equal to ECONNREFUSED, so
        // callers can branch on the code.
        EXPECT_EQ(c.err.code, c.code) << c.text;
    }
    EXPECT_FALSE(Error());
    EXPECT_EQ(Error().Text(), "success");
}

// Records what a SignalWatch hears.
class Arrivals {
public:
    // The returned function holds a bare this, so an Arrivals must outlive the watch that calls
    // it. The tests declare it before the watch, so it is destroyed after it.
    std::function<void(int, bool)> Observer() {
        return [this](int signo, bool kept) {
            std::lock_guard lock(mu_);
            seen_.emplace_back(signo, kept);
            changed_.notify_all();
        };
    }
    // Waits until n signals have arrived; returns all arrivals so far.
    std::vector<std::pair<int, bool>> WaitFor(size_t n) {
        std::unique_lock lock(mu_);
        // The result of the wait is ignored: after 10 seconds the caller gets what has arrived,
        // and its comparison fails instead of the test hanging.
        changed_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
        return seen_;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::pair<int, bool>> seen_;
};

TEST(LineLimit, LetsPerSecondThroughAndCountsTheRest) {
    using vorl::LineLimit;
    struct Case {
        std::string name;
        int perSecond;
        std::vector<int> atMs;          // when each line comes, from the start
        std::vector<int64_t> verdicts;  // per line: -1 dropped, else the count it reports
    };
    // With a limit of 1 and lines at 0, 999 and 1000 ms, the first opens a window, the second is
    // dropped, and the third opens the next window and reports 1. A new window starts at the line
    // that opens it, not at a multiple of a second.
    const Case cases[] = {
        {"under the limit", 3, {0, 10, 20}, {0, 0, 0}},
        {"beyond the limit in one second", 2, {0, 1, 2, 3}, {0, 0, -1, -1}},
        {"the next window reports the dropped", 2, {0, 1, 2, 3, 1000, 1001}, {0, 0, -1, -1, 2, 0}},
        {"a window lasts a second from its first line", 1, {0, 999, 1000, 1999, 2000}, {0, -1, 1, -1, 1}},
        {"a quiet spell counts nothing", 1, {0, 5000, 5001, 9000}, {0, 0, -1, 1}},
    };
    for (const auto& c : cases) {
        LineLimit limit(c.perSecond);
        const auto start = LineLimit::Clock::time_point(std::chrono::hours(1));
        std::vector<int64_t> got;
        for (int ms : c.atMs) {
            const auto v = limit.Admit(start + std::chrono::milliseconds(ms));
            got.push_back(v.print ? int64_t(v.suppressed) : -1);
        }
        EXPECT_EQ(got, c.verdicts) << c.name;
    }
}

TEST(LineLimit, TheLoggerCountsTheDroppedBeforeTheNextLine) {
    struct Capture : vorl::LogWriter {
        std::vector<std::string> lines;
        // Cuts the first 20 characters, which precede the text compared here; a line shorter than
        // that would make substr throw std::out_of_range.
        void Write(std::string_view line) override { lines.emplace_back(line.substr(20)); }
    };
    auto out = std::make_shared<Capture>();
    const vorl::Logger log(out);
    vorl::LineLimit limit(1);
    // A window that closed two seconds ago let one line through and dropped two.
    const auto past = vorl::LineLimit::Clock::now() - 2s;
    for (int i = 0; i < 3; i++) limit.Admit(past);
    // The old window is over, so this line passes and the count of 2 is written before it, under
    // the given prefix.
    log.PrintLimited(limit, "[WARN] t: ", "[WARN] t: line 4");
    log.PrintfLimited(limit, "[WARN] t: ", "[WARN] t: line {}", 5);
    EXPECT_EQ(out->lines, (std::vector<std::string>{"[WARN] t: 2 similar lines suppressed\n", "[WARN] t: line 4\n"}));
}

TEST(SignalWatch, KeepsOnePendingSignalAndDropsTheRest) {
    Arrivals arrivals;
    // The watch must exist before the first kill, since the default action of these signals ends
    // the test process.
    SignalWatch watch(arrivals.Observer());
    using Seen = std::vector<std::pair<int, bool>>;

    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGINT);
    // SIGHUP and SIGINT share one pending place, so the waiting SIGHUP also makes SIGINT drop.
    ASSERT_EQ(arrivals.WaitFor(3), (Seen{{SIGHUP, true}, {SIGHUP, false}, {SIGINT, false}}));
    EXPECT_EQ(watch.Take(), SIGHUP);
    EXPECT_EQ(watch.TakeFor(0ms), std::nullopt);

    // While the taker is busy (a reload running), the next signal waits and a
    // later one is lost.
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGHUP);
    // Both must arrive before Take empties the place, or the second SIGHUP could be kept.
    ASSERT_EQ(arrivals.WaitFor(5).size(), 5u);
    EXPECT_EQ(watch.Take(), SIGHUP);
    EXPECT_EQ(watch.TakeFor(0ms), std::nullopt);

    ::kill(::getpid(), SIGINT);
    EXPECT_EQ(watch.TakeFor(10s), SIGINT);
    EXPECT_EQ(arrivals.WaitFor(6), (Seen{{SIGHUP, true}, {SIGHUP, false}, {SIGINT, false}, {SIGHUP, true},
                                         {SIGHUP, false}, {SIGINT, true}}));
}

TEST(SignalWatch, TerminationsAreNeverDroppedAndComeFirst) {
    Arrivals arrivals;
    SignalWatch watch(arrivals.Observer());
    using Seen = std::vector<std::pair<int, bool>>;

    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGTERM);
    ASSERT_EQ(arrivals.WaitFor(3), (Seen{{SIGHUP, true}, {SIGTERM, true}, {SIGTERM, true}}));
    // SIGTERM overtakes the SIGHUP that arrived earlier, which stays pending until both
    // terminations are taken.
    EXPECT_EQ(watch.Take(), SIGTERM);
    EXPECT_EQ(watch.Take(), SIGTERM);
    EXPECT_EQ(watch.Take(), SIGHUP);
    EXPECT_EQ(watch.TakeFor(0ms), std::nullopt);
}

TEST(SignalWatch, DefaultActionsReturnWhenDestroyed) {
    { SignalWatch watch; }
    struct sigaction sa{};
    // A null new action makes sigaction only read the current one.
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

TEST(Workers, HandsOutContextsInTurnEachOnItsOwnThread) {
    Workers workers(3);
    ASSERT_EQ(workers.Size(), 3u);
    std::vector<asio::io_context*> turn;
    for (int i = 0; i < 6; ++i) turn.push_back(&workers.Next());
    EXPECT_EQ(std::set<asio::io_context*>(turn.begin(), turn.begin() + 3).size(), 3u);
    // The second round must repeat the order of the first, not just its set of contexts.
    EXPECT_EQ(std::vector(turn.begin(), turn.begin() + 3), std::vector(turn.begin() + 3, turn.end()));

    std::set<std::thread::id> threads;
    for (int i = 0; i < 3; ++i) {
        std::promise<std::thread::id> ran;
        asio::post(*turn[size_t(i)], [&ran] { ran.set_value(std::this_thread::get_id()); });
        auto f = ran.get_future();
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        threads.insert(f.get());
    }
    // The workers are still alive here, so thread ids can't have been reused and three ids mean
    // three threads.
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Workers, DefaultsToHardwareThreads) {
    Workers workers;
    // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one.
    EXPECT_EQ(workers.Size(), size_t(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace tunnel
