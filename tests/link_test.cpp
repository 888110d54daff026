// Sessions over a TLS link in one process: the handshake's outcomes and its
// bound, and frames carried exactly when the connection takes records only
// in part.
#include <array>
#include <csignal>
#include <sys/socket.h>

#include "support/mux_fixture.hpp"
#include "vorl/link.hpp"

namespace vorl::test {
namespace {

using HandshakeResult = boost::system::result<Link>;

// A link is not default-constructible: the outcome is kept where the test looks.
asio::awaitable<void> Keep(asio::awaitable<HandshakeResult> handshake, std::optional<HandshakeResult>& out) {
    out.emplace(co_await std::move(handshake));
}

class LinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // TLS writes to the socket with write(2): a peer gone must not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        psk = new std::vector<uint8_t>(DerivePsk("link test password"));
        otherPsk = new std::vector<uint8_t>(DerivePsk("another password"));
    }
    static void TearDownTestSuite() {
        delete psk;
        delete otherPsk;
    }

    static std::shared_ptr<TlsContext> Context(const std::vector<uint8_t>& key, bool client) {
        TlsSettings s;
        s.Psk = key;
        s.ServerName = "127.0.0.1";
        auto made = NewTlsContext(s, client);
        EXPECT_TRUE(made) << made.error().code.message();
        return made ? *made : nullptr;
    }

    // Both handshakes over a socket pair, run at once.
    std::pair<HandshakeResult, HandshakeResult> Handshake(const std::vector<uint8_t>& clientKey,
                                                          const std::vector<uint8_t>& serverKey) {
        auto [a, b] = SocketPair(loop.io);
        auto client = Context(clientKey, true);
        auto server = Context(serverKey, false);
        std::optional<HandshakeResult> c, s;
        asio::co_spawn(loop.io, Keep(client->Handshake(std::move(a), 20s), c), asio::detached);
        asio::co_spawn(loop.io, Keep(server->Handshake(std::move(b), 20s), s), asio::detached);
        EXPECT_TRUE(loop.RunUntil([&] { return c && s; }, 30s));
        if (!c || !s) throw std::runtime_error("handshake did not finish");
        return {std::move(*c), std::move(*s)};
    }

    static std::vector<uint8_t>* psk;
    static std::vector<uint8_t>* otherPsk;
    Loop loop;
};

std::vector<uint8_t>* LinkTest::psk = nullptr;
std::vector<uint8_t>* LinkTest::otherPsk = nullptr;

TEST_F(LinkTest, KeyDerivationIsFixedAndTellsPasswordsApart) {
    EXPECT_EQ(psk->size(), 32u);
    EXPECT_EQ(*psk, DerivePsk("link test password"));
    EXPECT_NE(*psk, *otherPsk);
    EXPECT_NE(DerivePsk(""), *psk);
}

// Another password is a failure to authenticate (which the server counts as
// such), and each end tells it apart from a broken protocol.
TEST_F(LinkTest, DifferentKeysFailBothEndsOnAuthentication) {
    auto [c, s] = Handshake(*psk, *otherPsk);
    ASSERT_FALSE(c);
    ASSERT_FALSE(s);
    EXPECT_TRUE(IsAuthenticationFailure(s.error())) << s.error().message();
    EXPECT_EQ(ClassifyTlsFailure(s.error()), TlsFailure::keyMismatch) << s.error().message();
    EXPECT_EQ(ClassifyTlsFailure(c.error()), TlsFailure::keyRefused) << c.error().message();
}

TEST_F(LinkTest, SilentPeerTimesOut) {
    auto [a, b] = SocketPair(loop.io);
    auto server = Context(*psk, false);
    std::optional<HandshakeResult> r;
    loop.Run(Keep(server->Handshake(std::move(b), 200ms), r), 20s);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), Errc::handshakeTimeout);
    // The failed handshake closed its socket: the peer reads the end at once.
    error_code ec;
    a.non_blocking(true, ec);
    std::array<char, 1> byte;
    a.read_some(asio::buffer(byte), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

// Small socket buffers make TLS take records it can write only in part: the
// rest must go out before anything else, and every frame must arrive intact.
TEST_F(LinkTest, SessionsCarryEveryByteWhenRecordsAreWrittenInParts) {
    auto [c, s] = Handshake(*psk, *psk);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(s) << s.error().message();
    for (Link* l : {&*c, &*s}) {
        int small = 4096;
        ASSERT_EQ(::setsockopt(l->Sock().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ASSERT_EQ(::setsockopt(l->Sock().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    }
    auto log = std::make_shared<CaptureLog>();
    auto [client, cerr] = Parts(Client(*c, TestConfig(log)));
    auto [server, serr] = Parts(Server(*s, TestConfig(log)));
    ASSERT_FALSE(cerr);
    ASSERT_FALSE(serr);
    SessionPair pair(loop.io, client, server);

    // Every stream carries different bytes each way at once.
    constexpr int streams = 16;
    std::vector<std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>>> ends;
    for (int i = 0; i < streams; i++) {
        auto [a, aerr] = Parts(loop.Run(pair.client->OpenStream()));
        ASSERT_FALSE(aerr) << aerr.message();
        auto [b, berr] = Parts(loop.Run(pair.server->AcceptStream()));
        ASSERT_FALSE(berr) << berr.message();
        ends.emplace_back(a, b);
    }
    struct Direction {
        std::shared_ptr<Stream> from, to;
        std::vector<std::byte> sent, got;
    };
    std::vector<Direction> dirs;
    for (int i = 0; i < streams; i++) {
        size_t size = 300 * 1024 + size_t(i) * 777;
        dirs.push_back({ends[i].first, ends[i].second, RandomBytes(size, uint32_t(2 * i)), {}});
        dirs.push_back({ends[i].second, ends[i].first, RandomBytes(size + 1, uint32_t(2 * i + 1)), {}});
    }
    std::vector<asio::awaitable<void>> tasks;
    for (Direction& d : dirs) {
        tasks.push_back([](Direction& d) -> asio::awaitable<void> { co_await d.from->Write(d.sent); }(d));
        tasks.push_back([](Direction& d) -> asio::awaitable<void> { d.got = co_await ReadAll(*d.to, d.sent.size()); }(d));
    }
    loop.Run(All(std::move(tasks)), 120s);
    for (size_t i = 0; i < dirs.size(); i++) {
        EXPECT_TRUE(dirs[i].got == dirs[i].sent) << "direction " << i << ": got " << dirs[i].got.size() << " of "
                                                 << dirs[i].sent.size() << " bytes (or different bytes)\n" << log->All();
    }
    EXPECT_FALSE(client->IsClosed()) << log->All();
}

}  // namespace
}  // namespace vorl::test
