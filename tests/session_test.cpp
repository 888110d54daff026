// Two sessions over a connected socket pair: opening, accepting, data in both
// directions, closing, flow control, deadlines, go-away and keepalive.
#include "support/mux_fixture.hpp"

namespace vorl::test {
namespace {

class SessionTest : public ::testing::Test {
protected:
    Loop loop;
    std::shared_ptr<CaptureLog> clientLog = std::make_shared<CaptureLog>();
    std::shared_ptr<CaptureLog> serverLog = std::make_shared<CaptureLog>();

    SessionPair Pair(std::string cipher = "") {
        return MakeSessionPair(loop.io, TestConfig(clientLog, cipher), TestConfig(serverLog, cipher));
    }

    std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> OpenAccept(SessionPair& p) {
        auto [a, aerr] = loop.Run(p.client->OpenStream());
        EXPECT_FALSE(aerr) << aerr.message();
        auto [b, berr] = loop.Run(p.server->AcceptStream());
        EXPECT_FALSE(berr) << berr.message();
        return {a, b};
    }
};

TEST_F(SessionTest, StreamIDsFollowSideParity) {
    auto p = Pair();
    for (uint32_t want : {1u, 3u, 5u}) {
        auto [a, b] = OpenAccept(p);
        EXPECT_EQ(a->StreamID(), want);
        EXPECT_EQ(b->StreamID(), want);
    }
    for (uint32_t want : {2u, 4u, 6u}) {
        auto [s, err] = loop.Run(p.server->OpenStream());
        ASSERT_FALSE(err);
        auto [c, cerr] = loop.Run(p.client->AcceptStream());
        ASSERT_FALSE(cerr);
        EXPECT_EQ(s->StreamID(), want);
        EXPECT_EQ(c->StreamID(), want);
    }
    // Once the ACKs are handled nothing is in flight any more.
    ASSERT_TRUE(loop.RunUntil([&] { return SessionTestAccess::SynInflight(*p.client) == 0; }, 5s));
    EXPECT_EQ(SessionTestAccess::InflightCount(*p.client), 0u);
}

// Sends data one way and checks it arrives intact, while the other direction
// carries different data at the same time.
asio::awaitable<void> Exchange(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b, size_t size, uint32_t seed) {
    auto ab = RandomBytes(size, seed);
    auto ba = RandomBytes(size, seed + 1);
    auto writeAll = [](std::shared_ptr<Stream> s, const std::vector<std::byte>& data) -> asio::awaitable<void> {
        auto [n, ec] = co_await s->Write(data);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, data.size());
    };
    std::vector<std::byte> gotA, gotB;
    auto readInto = [](std::shared_ptr<Stream> s, size_t n, std::vector<std::byte>& out) -> asio::awaitable<void> {
        out = co_await ReadAll(*s, n);
    };
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(writeAll(a, ab));
    tasks.push_back(writeAll(b, ba));
    tasks.push_back(readInto(b, size, gotB));
    tasks.push_back(readInto(a, size, gotA));
    co_await All(std::move(tasks));
    EXPECT_TRUE(gotB == ab) << "a to b: got " << gotB.size() << " of " << ab.size() << " bytes (or different bytes)";
    EXPECT_TRUE(gotA == ba) << "b to a: got " << gotA.size() << " of " << ba.size() << " bytes (or different bytes)";
}

class SessionDataTest : public SessionTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SessionDataTest, TenMegabytesBothWaysOnOneStream) {
    auto p = Pair(GetParam());
    auto [a, b] = OpenAccept(p);
    loop.Run(Exchange(a, b, 10 << 20, 7), 60s);
}

TEST_P(SessionDataTest, SixtyFourConcurrentStreams) {
    auto p = Pair(GetParam());
    std::vector<std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>>> streams;
    for (int i = 0; i < 64; i++) streams.push_back(OpenAccept(p));
    int done = 0;
    for (size_t i = 0; i < streams.size(); i++) {
        auto [a, b] = streams[i];
        asio::co_spawn(
            loop.io, [&, a, b, i]() -> asio::awaitable<void> {
                co_await Exchange(a, b, 160 * 1024 + i * 1000, uint32_t(i * 10));
                done++;
            },
            asio::detached);
    }
    EXPECT_TRUE(loop.RunUntil([&] { return done == 64; }, 60s)) << done << " of 64 streams finished";
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SessionDataTest,
                         ::testing::Values("", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm"),
                         [](const auto& info) {
                             std::string n = info.param.empty() ? "plain" : info.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

}  // namespace
}  // namespace vorl::test
