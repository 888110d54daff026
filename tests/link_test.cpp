// Sessions over a TLS link in one process: the handshake's outcomes and its
// bound, frames carried exactly when the connection takes records only in
// part, and reads and writes that move many records at once.
#include <array>
#include <csignal>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "support/mux_fixture.hpp"
#include "support/pki.hpp"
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
        pki = new testsupport::TestPki();
    }
    static void TearDownTestSuite() {
        delete psk;
        delete otherPsk;
        delete pki;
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
    static testsupport::TestPki* pki;
    Loop loop;
};

std::vector<uint8_t>* LinkTest::psk = nullptr;
std::vector<uint8_t>* LinkTest::otherPsk = nullptr;
testsupport::TestPki* LinkTest::pki = nullptr;

TEST_F(LinkTest, KeyDerivationIsFixedAndTellsPasswordsApart) {
    EXPECT_EQ(psk->size(), 32u);
    EXPECT_EQ(*psk, DerivePsk("link test password"));
    EXPECT_NE(*psk, *otherPsk);
    EXPECT_NE(DerivePsk(""), *psk);
}

// The keys match an independent scrypt (n 2^15, r 8, p 1, 32 bytes): the
// unnamed key is salted with the fixed identity, a named one with its own
// label and the name.
TEST_F(LinkTest, KeyDerivationsMatchScrypt) {
    auto hex = [](const std::vector<uint8_t>& key) {
        std::string out;
        for (uint8_t b : key) out += fmt::format("{:02x}", b);
        return out;
    };
    EXPECT_EQ(hex(*psk), "3900be9552f65d803b8c77f577c728103eb64af68ab4bfd751f53421ab98aa5e");
    EXPECT_EQ(hex(DeriveNamedPsk("office", "link test password")),
              "f2fdde766257131f26ad307881d284db83b8a07af3423314a9305e4b68efbe12");
}

// A server whose keys come from a lookup by identity: a known name with its
// key is let in and named on the link; an unknown name, the unnamed identity
// or a known name with another key is refused, the unknown ones as such.
TEST_F(LinkTest, KeysByIdentityFromTheLookup) {
    const std::vector<uint8_t> office = DeriveNamedPsk("office", "link test password");
    TlsSettings serverSettings;
    serverSettings.LookupPsk = [&](std::string_view identity, std::vector<uint8_t>& key) {
        if (identity != "office") return false;
        key = office;
        return true;
    };
    auto server = NewTlsContext(serverSettings, false);
    ASSERT_TRUE(server);
    struct Case {
        const char* name;
        std::string identity;  // empty: the unnamed one
        const std::vector<uint8_t>* key;
        bool admitted;
        TlsFailure failure;  // the server's, when refused
    };
    const Case cases[] = {
        {"known name", "office", &office, true, TlsFailure::other},
        {"unknown name", "lab", &office, false, TlsFailure::unknownIdentity},
        {"unnamed", "", psk, false, TlsFailure::unknownIdentity},
        {"known name, other key", "office", psk, false, TlsFailure::keyMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsSettings clientSettings;
        clientSettings.Psk = *c.key;
        clientSettings.PskIdentity = c.identity;
        clientSettings.ServerName = "127.0.0.1";
        auto client = NewTlsContext(clientSettings, true);
        ASSERT_TRUE(client);
        auto [a, b] = SocketPair(loop.io);
        std::optional<HandshakeResult> cr, sr;
        asio::co_spawn(loop.io, Keep((*client)->Handshake(std::move(a), 20s), cr), asio::detached);
        asio::co_spawn(loop.io, Keep((*server)->Handshake(std::move(b), 20s), sr), asio::detached);
        ASSERT_TRUE(loop.RunUntil([&] { return cr && sr; }, 30s));
        EXPECT_EQ(bool(*cr), c.admitted) << (*cr ? "" : cr->error().message());
        ASSERT_EQ(bool(*sr), c.admitted) << (*sr ? "" : sr->error().message());
        if (c.admitted) {
            EXPECT_EQ((*sr)->PeerPskIdentity(), c.identity);
            EXPECT_EQ((*sr)->PeerPskKey(), *c.key);
        } else {
            EXPECT_EQ(ClassifyTlsFailure(sr->error()), c.failure) << sr->error().message();
            EXPECT_TRUE(IsAuthenticationFailure(sr->error())) << sr->error().message();
        }
    }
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

// A server that refuses the client's certificate does so after the client's
// handshake has finished: the client's next write finds the connection gone
// and reports the server's alert, not a bare broken pipe.
TEST_F(LinkTest, AWriteAfterThePeerRefusedSaysWhy) {
    TlsSettings clientSettings, serverSettings;
    serverSettings.CertFile = pki->ServerCert();
    serverSettings.KeyFile = pki->ServerKey();
    serverSettings.CAFile = clientSettings.CAFile = pki->CA();
    clientSettings.CertFile = pki->RogueCert();
    clientSettings.KeyFile = pki->RogueKey();
    clientSettings.ServerName = "localhost";
    auto client = NewTlsContext(clientSettings, true);
    auto server = NewTlsContext(serverSettings, false);
    ASSERT_TRUE(client && server);
    auto [a, b] = SocketPair(loop.io);
    std::optional<HandshakeResult> c, s;
    asio::co_spawn(loop.io, Keep((*client)->Handshake(std::move(a), 20s), c), asio::detached);
    asio::co_spawn(loop.io, Keep((*server)->Handshake(std::move(b), 20s), s), asio::detached);
    ASSERT_TRUE(loop.RunUntil([&] { return c && s; }, 30s));
    ASSERT_TRUE(*c) << c->error().message();
    ASSERT_FALSE(*s);

    Link& link = **c;
    error_code ec;
    link.non_blocking(true, ec);
    ASSERT_FALSE(ec);
    const std::string hello = "hello";
    const std::array bufs{asio::const_buffer(hello.data(), hello.size())};
    link.write_some(bufs, ec);
    EXPECT_NE(ec, asio::error::broken_pipe);
    EXPECT_NE(ErrorText(ec).find("the peer does not know the CA that signed this end's certificate"), std::string::npos)
        << ErrorText(ec);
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

// ---- batched reads and writes ----

// How the two ends of a link authenticate.
enum class Auth { psk, mutual };

// The client's and the server's settings for auth.
std::pair<TlsSettings, TlsSettings> SettingsFor(Auth auth, const std::vector<uint8_t>& key,
                                                const testsupport::TestPki& pki) {
    TlsSettings client, server;
    if (auth == Auth::psk) {
        client.Psk = server.Psk = key;
        client.ServerName = "127.0.0.1";
    } else {
        server.CertFile = pki.ServerCert();
        server.KeyFile = pki.ServerKey();
        server.CAFile = client.CAFile = pki.CA();
        client.CertFile = pki.ClientCert();
        client.KeyFile = pki.ClientKey();
        client.ServerName = "localhost";
    }
    return {client, server};
}

// Writes data through link as the session's writer does: gathered pieces
// (a 12-byte header, then a body of bodySize bytes, and again), waiting for
// room when the connection takes nothing, until every byte is out.
asio::awaitable<error_code> WriteAll(Link& link, const std::vector<std::byte>& data, size_t bodySize) {
    std::vector<asio::const_buffer> pieces;
    for (size_t at = 0; at < data.size();) {
        size_t n = std::min(pieces.size() % 2 == 0 ? size_t(12) : bodySize, data.size() - at);
        pieces.emplace_back(data.data() + at, n);
        at += n;
    }
    size_t next = 0;
    while (next < pieces.size() || link.HasPending()) {
        error_code ec;
        size_t n = link.write_some(std::span(pieces).subspan(next), ec);
        if (ec == asio::error::would_block) {
            co_await link.async_wait_write();
            continue;
        }
        if (ec) co_return ec;
        while (n > 0) {
            size_t take = std::min(n, pieces[next].size());
            pieces[next] += take;
            n -= take;
            if (pieces[next].size() == 0) next++;
        }
        while (next < pieces.size() && pieces[next].size() == 0) next++;
    }
    co_return error_code{};
}

// What a reader with a buffer of bufSize bytes gets from want bytes sent.
struct ReadOutcome {
    std::vector<std::byte> bytes;
    size_t largest = 0;  // the most one read returned
    error_code ec;
};

// With split, each read fills two buffers, of a third of bufSize and the
// rest, as the session's reader does: records land across the two.
asio::awaitable<ReadOutcome> ReadSome(Link& link, size_t want, size_t bufSize, bool split = false) {
    ReadOutcome out;
    std::vector<std::byte> buf(bufSize);
    const size_t first = split ? bufSize / 3 : bufSize;
    while (out.bytes.size() < want) {
        const std::array into = {asio::buffer(buf.data(), first), asio::buffer(buf.data() + first, bufSize - first)};
        auto [ec, n] = co_await link.TlsReadSome(std::span(into).first(split ? 2 : 1));
        if (ec) {
            out.ec = ec;
            break;
        }
        out.largest = std::max(out.largest, n);
        out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + ptrdiff_t(n));
    }
    co_return out;
}

// Bytes waiting in a socket's receive queue.
int Queued(Link& link) {
    int n = 0;
    return ::ioctl(link.Sock().native_handle(), FIONREAD, &n) == 0 ? n : -1;
}

class LinkBatchTest : public LinkTest, public ::testing::WithParamInterface<Auth> {
protected:
    // A client and a server link over a socket pair. The client writes
    // first, the moment its handshake is done, and then nothing: the burst
    // meets the server still finishing its handshake (a mutual one checks the
    // client's certificate then), as the first frames of a session do.
    std::pair<Link, Link> LinksWithBurst(const std::vector<std::byte>& burst, size_t bodySize) {
        auto [clientSettings, serverSettings] = SettingsFor(GetParam(), *psk, *pki);
        auto client = NewTlsContext(clientSettings, true);
        auto server = NewTlsContext(serverSettings, false);
        if (!client || !server) throw std::runtime_error("no TLS context");
        auto [a, b] = SocketPair(loop.io);
        std::optional<HandshakeResult> c, s;
        error_code written = asio::error::in_progress;
        auto clientSide = [&]() -> asio::awaitable<void> {
            c.emplace(co_await (*client)->Handshake(std::move(a), 20s));
            if (*c) written = co_await WriteAll(**c, burst, bodySize);
        };
        asio::co_spawn(loop.io, clientSide(), asio::detached);
        asio::co_spawn(loop.io, Keep((*server)->Handshake(std::move(b), 20s), s), asio::detached);
        EXPECT_TRUE(loop.RunUntil([&] { return s && written != asio::error::in_progress; }, 30s));
        if (!c || !*c || !s || !*s) throw std::runtime_error("handshake failed");
        EXPECT_FALSE(written) << written.message();
        return {std::move(**c), std::move(**s)};
    }
};

// A burst that the server's socket holds whole is read to its last byte with
// no more traffic on the socket, in reads of many records each.
TEST_P(LinkBatchTest, ABurstThenSilenceIsReadToTheLastByte) {
    // Fits the socket pair's buffers: the client sends it all before the
    // server reads anything.
    const auto burst = RandomBytes(150 * 1024 + 333, 7);
    auto [client, server] = LinksWithBurst(burst, 40000);
    ASSERT_FALSE(client.HasPending());

    // Each way, read with a buffer smaller than a record (which the link
    // then hands out in parts), one much smaller than the burst, and one that
    // takes it all at once. Each burst is sent whole before its reader starts.
    bool first = true;
    for (size_t bufSize : {size_t(1000), size_t(64 * 1024), size_t(1024 * 1024)}) {
        for (auto [from, to] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
            SCOPED_TRACE(::testing::Message() << "buffer " << bufSize << (from == &client ? ", to the server" : ", to the client"));
            if (!std::exchange(first, false)) {
                auto ec = loop.Run(WriteAll(*from, burst, 40000), 10s);
                ASSERT_FALSE(ec) << ec.message();
                ASSERT_FALSE(from->HasPending());
            }
            auto out = loop.Run(ReadSome(*to, burst.size(), bufSize), 10s);
            ASSERT_FALSE(out.ec) << out.ec.message();
            EXPECT_TRUE(out.bytes == burst) << "got " << out.bytes.size() << " of " << burst.size() << " bytes";
            // Several records to one read, not one record (16 KiB) per read.
            if (bufSize > 2 * 16384) {
                EXPECT_GT(out.largest, 2 * 16384u);
            }
            EXPECT_EQ(Queued(*to), 0);
        }
    }
}

// More than the socket holds, written and read at once with small frames
// and large ones mixed, read into two buffers at a time: every byte arrives
// in order, and the reader ends on a read that waited for nothing once the
// writer stopped.
TEST_P(LinkBatchTest, LargeTransfersArriveWholeWithFramesOfEverySize) {
    for (size_t bodySize : {size_t(1), size_t(700), size_t(16384 - 12), size_t(70000), size_t(1 << 20)}) {
        SCOPED_TRACE(bodySize);
        const auto data = RandomBytes(3 * 1024 * 1024 + bodySize, uint32_t(bodySize));
        auto [client, server] = LinksWithBurst({}, bodySize);
        std::optional<ReadOutcome> got;
        std::vector<asio::awaitable<void>> tasks;
        tasks.push_back([](Link& l, const std::vector<std::byte>& d, size_t body) -> asio::awaitable<void> {
            auto ec = co_await WriteAll(l, d, body);
            EXPECT_FALSE(ec) << ec.message();
        }(client, data, bodySize));
        tasks.push_back([](Link& l, size_t want, std::optional<ReadOutcome>& out) -> asio::awaitable<void> {
            out = co_await ReadSome(l, want, 64 * 1024, true);
        }(server, data.size(), got));
        loop.Run(All(std::move(tasks)), 60s);
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->ec) << got->ec.message();
        EXPECT_TRUE(got->bytes == data) << "got " << got->bytes.size() << " of " << data.size() << " bytes";
        EXPECT_FALSE(client.HasPending());
    }
}

INSTANTIATE_TEST_SUITE_P(Auth, LinkBatchTest, ::testing::Values(Auth::psk, Auth::mutual),
                         [](const auto& info) { return info.param == Auth::psk ? "psk" : "mutual"; });

}  // namespace
}  // namespace vorl::test
