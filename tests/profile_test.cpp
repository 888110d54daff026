#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <time.h>

#include "profile.hpp"
#include "support/pprof.hpp"
#include "support/tempdir.hpp"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds threadCpuTime() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

thread_local volatile double sink;

// Spins until this thread has used cpu of CPU time, or wall time runs out.
[[gnu::noipa]] double spin(std::chrono::nanoseconds cpu) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    auto until = threadCpuTime() + cpu;
    volatile double x = 0;
    while (threadCpuTime() < until && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 10000; ++i) x = x + i * 0.5;
    }
    return x;
}

// Named frames for the profile to find; the store after the call keeps each
// frame on the stack while spin runs.
[[gnu::noipa]] void burnOnMainThread() { sink = spin(400ms); }
[[gnu::noipa]] void burnOnOtherThread() { sink = spin(400ms); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool contains(const std::vector<std::string>& names, std::string_view what) {
    for (const std::string& n : names) {
        if (n.find(what) != std::string::npos) return true;
    }
    return false;
}

TEST(Profile, SamplesEveryThreadWithNamedStacks) {
    testsupport::TempDir dir;
    const std::string path = dir / "cpu.prof";
    const mode_t mask = ::umask(022);
    ::umask(mask);

    ASSERT_TRUE(EnableProfile(path));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(st.st_size, 0);

    std::thread other([] { burnOnOtherThread(); });
    burnOnMainThread();
    other.join();
    StopProfile();

    std::optional<testsupport::Profile> p = testsupport::ParseProfile(readFile(path));
    ASSERT_TRUE(p) << "not a gzip-compressed profile";
    using Types = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(p->sampleTypes, (Types{{"samples", "count"}, {"cpu", "nanoseconds"}}));
    EXPECT_EQ(p->periodType, (std::pair<std::string, std::string>{"cpu", "nanoseconds"}));
    EXPECT_EQ(p->period, 10'000'000);

    int64_t total = 0, onMain = 0, onOther = 0;
    bool callerNamed = false;
    for (const auto& s : p->samples) {
        ASSERT_EQ(s.values.size(), 2u);
        EXPECT_EQ(s.values[1], s.values[0] * p->period);
        total += s.values[0];
        std::vector<std::string> stack = p->Stack(s);
        if (contains(stack, "burnOnMainThread")) {
            onMain += s.values[0];
            // The caller's frame is named too, not just the innermost ones.
            callerNamed = callerNamed || contains(stack, "Profile_SamplesEveryThreadWithNamedStacks_Test::TestBody");
        }
        if (contains(stack, "burnOnOtherThread")) onOther += s.values[0];
    }
    // 0.8 s of CPU at 100 samples per second: about 80 samples.
    EXPECT_GE(total, 20);
    EXPECT_GE(onMain, 5);
    EXPECT_GE(onOther, 5);
    EXPECT_TRUE(callerNamed);
}

TEST(Profile, StopWithoutProfileDoesNothing) {
    StopProfile();  // must not crash or write anywhere
    testsupport::TempDir dir;
    const std::string path = dir / "again.prof";
    ASSERT_TRUE(EnableProfile(path));
    StopProfile();
    // A profile with no CPU use is still a well-formed file.
    std::optional<testsupport::Profile> p = testsupport::ParseProfile(readFile(path));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->period, 10'000'000);
}

TEST(Profile, CreationFailureReturnsFalse) {
    testsupport::TempDir dir;
    EXPECT_FALSE(EnableProfile(dir / "missing/cpu.prof"));
    StopProfile();
}

}  // namespace
}  // namespace tunnel
