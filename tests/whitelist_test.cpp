#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "protocol.hpp"
#include "support/tunnel_fake_conn.hpp"
#include "support/tempdir.hpp"
#include "support/tunnel_test_io.hpp"
#include "whitelist.hpp"

namespace tunnel {
namespace {

using testsupport::TempDir;

class WhiteList : public ::testing::Test {
protected:
    // Switches the list off again; the state is process-wide.
    void TearDown() override { ASSERT_FALSE(Load("")); }

    Error Load(const std::string& content) { return LoadWhiteListFromFile(dir.Write("list", content)); }

    TempDir dir;
};

TEST_F(WhiteList, FileContents) {
    struct Case {
        std::string content;
        std::vector<std::string> allowed;
        std::vector<std::string> refused;
    };
    const Case cases[] = {
        // Reading stops at the first empty line.
        {"10.0.0.5:22\n\n10.0.0.6:22\n", {"10.0.0.5:22"}, {"10.0.0.6:22", "10.0.0.7:22"}},
        // No entry before the first empty line: switched off.
        {"", {"10.0.0.5:22", "[::1]:80"}, {}},
        {"\n10.0.0.5:22\n", {"10.0.0.6:22"}, {}},
        {"\r\n10.0.0.5:22\n", {"10.0.0.6:22"}, {}},
        // CR LF line ends; the last line needs no line end.
        {"10.0.0.5:22\r\n[2001:db8::1]:443\r\n", {"10.0.0.5:22", "[2001:db8::1]:443"}, {"10.0.0.5:22\r"}},
        {"10.0.0.5:22\n10.0.0.6:22", {"10.0.0.5:22", "10.0.0.6:22"}, {"10.0.0.6:2"}},
        // Spaces belong to the entry; entries without a port match no target.
        {"10.0.0.5:22 \n10.0.0.6:22\n", {"10.0.0.6:22"}, {"10.0.0.5:22"}},
        {"10.0.0.5\n10.0.0.6:22\n", {"10.0.0.6:22"}, {"10.0.0.5:22"}},
        // A CR not followed by LF is part of the entry.
        {"10.0.0.5:22\r", {}, {"10.0.0.5:22"}},
        // Duplicates count once.
        {"10.0.0.5:22\n10.0.0.5:22\n", {"10.0.0.5:22"}, {"10.0.0.6:22"}},
        // Lines across the 4096-byte read buffer, and longer than it.
        {std::string(4090, 'x') + "\n10.0.0.5:22\r\n" + std::string(5000, 'y') + "\n10.0.0.6:22\n",
         {"10.0.0.5:22", "10.0.0.6:22", std::string(5000, 'y')},
         {"10.0.0.7:22"}},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(Load(c.content));
        for (const auto& t : c.allowed) EXPECT_FALSE(FilterHost(t)) << t << " in " << c.content.substr(0, 40);
        for (const auto& t : c.refused) EXPECT_TRUE(FilterHost(t)) << t << " in " << c.content.substr(0, 40);
    }
}

TEST_F(WhiteList, MappedTargetMatchesDottedEntry) {
    ASSERT_FALSE(Load("10.0.0.5:22\n"));
    asio::io_context io;
    test::FakeConn conn(io.get_executor(),
                        {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5, 0, 22});
    auto r = test::Await(io, DecodeTunnelHeader(conn));
    ASSERT_TRUE(r && *r);
    EXPECT_FALSE(FilterHost(**r)) << **r;
}

TEST_F(WhiteList, FailedLoadKeepsTheListInForce) {
    ASSERT_FALSE(Load("10.0.0.5:22\n"));

    const std::string missing = dir / "missing";
    EXPECT_EQ(LoadWhiteListFromFile(missing).Text(), "stat " + missing + ": no such file or directory");
    EXPECT_EQ(LoadWhiteListFromFile(dir.Path().string()).Text(), "White list file is directory not file");

    // A Unix socket passes stat but can't be opened.
    const std::string socketPath = dir / "sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    socketPath.copy(sa.sun_path, sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(LoadWhiteListFromFile(socketPath).Text(), "open " + socketPath + ": no such device or address");
    ::close(fd);

    EXPECT_FALSE(FilterHost("10.0.0.5:22"));
    EXPECT_TRUE(FilterHost("10.0.0.6:22"));

    // Emptying the file switches the list off.
    ASSERT_FALSE(Load(""));
    EXPECT_FALSE(FilterHost("10.0.0.6:22"));
}

TEST_F(WhiteList, EntriesThatNoTargetTextCanEqual) {
    // Target texts are decoded from a header: dotted IPv4 or bracketed RFC 5952
    // IPv6, and a decimal port without leading zeros.
    const std::string canMatch[] = {"10.0.0.5:22", "0.0.0.0:0", "[2001:db8::1]:443", "[::1]:65535", "[::]:80",
                                    "[::a00:5]:22"};
    const std::string never[] = {
        "example.com:80", "10.0.0.5:22 ", " 10.0.0.5:22", "\xef\xbb\xbf" "10.0.0.5:22", "10.0.0.5", "10.0.0.5:",
        "10.0.0.5:65536", "10.0.0.5:022", "10.0.0.5:+22", "010.0.0.5:22", ":22", "[10.0.0.5]:22", "::1:80",
        "[2001:DB8::1]:443", "[2001:db8:0:0:0:0:0:1]:443", "[::ffff:10.0.0.5]:22", "[fe80::1%lo]:80", "10.0.0.5:22\r"};
    for (const auto& entry : canMatch) {
        WhiteListSummary summary;
        ASSERT_FALSE(LoadWhiteListFromFile(dir.Write("list", entry + "\n"), &summary));
        EXPECT_EQ(summary.neverMatching, 0u) << entry;
        EXPECT_FALSE(FilterHost(entry)) << entry;
    }
    for (const auto& entry : never) {
        WhiteListSummary summary;
        ASSERT_FALSE(LoadWhiteListFromFile(dir.Write("list", entry), &summary));
        EXPECT_EQ(summary.neverMatching, 1u) << entry;
        EXPECT_EQ(summary.firstNeverMatching, entry);
    }
}

TEST_F(WhiteList, SummaryWarnings) {
    struct Case {
        std::string content;
        size_t entries;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"10.0.0.5:22\n[::1]:80\n", 2, {}},
        {"", 0, {"Warning: the white list has no entries: every target is allowed"}},
        {"\n10.0.0.5:22\n", 0, {"Warning: the white list has no entries: every target is allowed"}},
        {"10.0.0.5:22\nhost:80\n", 2, {"Warning: 1 white list entry can never match a target: \"host:80\""}},
        // Counted once each, named in file order; quoted so that a byte-order
        // mark and a trailing space show.
        {"\xef\xbb\xbf" "10.0.0.5:22\nb.example:80\n10.0.0.6:22 \nb.example:80\n10.0.0.7:22\n",
         4,
         {"Warning: 3 white list entries can never match a target, the first: \"\\ufeff10.0.0.5:22\""}},
    };
    for (const auto& c : cases) {
        WhiteListSummary summary;
        ASSERT_FALSE(LoadWhiteListFromFile(dir.Write("list", c.content), &summary));
        EXPECT_EQ(summary.entries, c.entries) << c.content;
        EXPECT_EQ(summary.Warnings(), c.warnings) << c.content;
    }
}

TEST_F(WhiteList, LookupsDuringReloadsSeeOneWholeState) {
    // Every state that is ever in force allows the probe: switched off, a
    // one-entry list, and a large list. A lookup that saw the flag of one state
    // with the set of another, or a set being filled, would refuse it.
    const std::string probe = "10.0.0.5:22";
    std::string large;
    for (int i = 0; i < 2000; ++i) large += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":80\n";
    large += probe + "\n";
    const std::string paths[] = {dir.Write("off", ""), dir.Write("one", probe + "\n"), dir.Write("large", large)};

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::atomic<long> lookups{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (FilterHost(probe)) refused.fetch_add(1);
                lookups.fetch_add(1);
            }
        });
    }
    // Start reloading once every reader is looking.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lookups.load() < 4 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    for (int round = 0; round < 300; ++round) ASSERT_FALSE(LoadWhiteListFromFile(paths[round % 3]));
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(refused.load(), 0) << "of " << lookups.load() << " lookups";
    EXPECT_TRUE(FilterHost("10.0.0.6:22"));  // the large list, last loaded, is in force
}

}  // namespace
}  // namespace tunnel
