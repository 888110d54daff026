// The TLS link between the binaries: bytes carried exactly in both modes,
// nothing readable or replayable on the wire, peers that fail to
// authenticate refused before any dial, and the link's configuration errors.
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mutex>
#include <sys/resource.h>

#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"
#include "support/pki.hpp"
#include "support/scrape.hpp"

namespace vorl::test {
namespace {

using testsupport::Target;
using testsupport::TestPki;
using testsupport::TunnelProcess;
using tcp = asio::ip::tcp;

// Bytes that must never show on the wire in the clear.
constexpr std::string_view marker = "PLAINTEXT-MARKER-7f3a";

// A relay between client and server that keeps what crosses it.
class CaptureRelay {
public:
    // The second argument numbers the connection, and serve uses it as the index into
    // fromClients_.
    explicit CaptureRelay(uint16_t upstream)
        : target_([this, upstream](tcp::socket s, size_t n) { return serve(std::move(s), n, upstream); }) {}

    uint16_t Port() const { return target_.Port(); }
    // Client-to-server bytes of each connection, and all server-to-client bytes.
    std::vector<std::string> FromClients() const {
        // The copy is made under the lock, so the caller can search it at leisure while pump goes
        // on appending to the original.
        std::lock_guard lock(mu_);
        return fromClients_;
    }
    std::string FromServer() const {
        std::lock_guard lock(mu_);
        return fromServer_;
    }

private:
    // Carries one direction until a read or a write fails. The index conn matters only for client
    // bytes; server bytes of all connections go into one string.
    asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, size_t conn, bool fromClient) {
        std::array<char, 16384> buf;
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            {
                // Bytes are recorded before they are forwarded, so whatever the far end has
                // received is already in the record. The lock's scope closes before the write is
                // awaited: a mutex held across a suspension could stall the other pumps and the
                // getters.
                std::lock_guard lock(mu_);
                (fromClient ? fromClients_[conn] : fromServer_).append(buf.data(), n);
            }
            auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
            if (wec) break;
        }
        boost::system::error_code ignored;
        // Only the sending side is shut, which passes the end of stream on while the opposite
        // direction can still deliver. The socket may already be gone, hence the ignored error.
        to.shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> serve(tcp::socket client, size_t conn, uint16_t upstream) {
        {
            std::lock_guard lock(mu_);
            // The entry must exist before pump indexes it. Connections may get here out of order:
            // if number 2 comes first the vector grows to 3, and number 0 then finds its place
            // without shrinking anything. A connection that carries nothing leaves an empty string
            // behind.
            if (fromClients_.size() <= conn) fromClients_.resize(conn + 1);
        }
        tcp::socket server(client.get_executor());
        auto [ec] = co_await server.async_connect({asio::ip::make_address("127.0.0.1"), upstream},
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        bool done = false;
        auto ex = co_await asio::this_coro::executor;
        // The server-to-client pump runs beside this coroutine and borrows its sockets, conn and
        // done by reference. This frame therefore has to stay alive until done is set, which is
        // what the polling loop after the second pump is for.
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            co_await pump(server, client, conn, false);
            done = true;
        }, asio::detached);
        co_await pump(client, server, conn, true);
        // The other direction ends when the server closes; it holds references here.
        asio::steady_timer t(ex);
        while (!done) {
            t.expires_after(10ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    mutable std::mutex mu_;
    std::vector<std::string> fromClients_;
    std::string fromServer_;
    // Declared last so that it is built after the mutex and the records its handler uses, and
    // destroyed before them.
    Target target_;
};

// Random bytes with the marker written in every 64 KiB.
std::vector<std::byte> MarkedBytes(size_t n, uint32_t seed) {
    auto data = RandomBytes(n, seed);
    // The marker goes at offsets 0, 65536, 131072 and so on, as long as all its 21 characters fit.
    // 1000 bytes get one copy, 512 KiB get eight, and anything shorter than the marker stays
    // purely random.
    for (size_t at = 0; at + marker.size() <= n; at += 65536) {
        std::memcpy(data.data() + at, marker.data(), marker.size());
    }
    return data;
}

// Writes bytes to the address and waits, at most limit, for the peer to end
// the connection. Returns what the peer sent and whether it ended in time.
asio::awaitable<std::pair<std::string, bool>> SendAndWaitClose(uint16_t port, std::string bytes,
                                                               std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
    // A tunnel that accepts and resets at once can do so before the connect
    // has looked at its outcome: that is the connection closed, unanswered.
    if (cec == asio::error::connection_reset) co_return std::pair{std::string(), true};
    // The reason takes the place of the peer's answer, so a test that prints or compares the
    // answer shows why the connect failed.
    if (cec) co_return std::pair{"connect failed: " + cec.message(), false};
    // The outcome of the write is dropped on purpose: a peer may close while bytes are still being
    // sent, and the read loop below notices that. With empty bytes the connection just stays
    // silent.
    if (!bytes.empty()) co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    std::string got;
    asio::steady_timer deadline(ex, limit);
    bool timedOut = false;
    // The watcher turns the time limit into a failed read: when the timer runs out it notes the
    // fact and cancels the socket's pending operation. When the timer is cancelled instead, ec is
    // set and the watcher does nothing. The limit is counted from here, after the connect and the
    // write.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        auto [ec] = co_await deadline.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            timedOut = true;
            boost::system::error_code ignored;
            s.cancel(ignored);
        }
    }, asio::detached);
    std::array<char, 4096> buf;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // An orderly end, a reset and the watcher's cancel all leave the loop here; timedOut alone
        // tells the last from the other two.
        if (ec) break;
        got.append(buf.data(), n);
    }
    deadline.cancel();
    // The watcher refers to locals of this frame. Its cancelled wait is queued first and this post
    // behind it, so that the watcher gets to finish before the frame goes away.
    co_await asio::post(ex, asio::use_awaitable);
    co_return std::pair{got, !timedOut};
}

class TlsE2E : public ::testing::Test {
protected:
    // One TestPki serves a whole suite. The parameterised suites derived from this class run the
    // same pair of functions, so pki is made anew for each suite and is null between them.
    static void SetUpTestSuite() { pki = new TestPki(); }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with half-made
    // certificates.
    void SetUp() override { ASSERT_TRUE(pki->Ok()) << pki->Error(); }

    // The inserted text already ends in a comma, so extra must hold at least one JSON member and
    // have no comma at either end. ClientConfig asks the same of its callers.
    static std::string ServerConfig(uint16_t port, const std::string& extra) {
        return testsupport::ServerJson(port, R"(, "Transport": "tls", )" + extra);
    }
    static std::string ClientConfig(uint16_t server, uint16_t local, const std::string& remote, const std::string& extra) {
        return testsupport::ClientJson(server, {{local, remote}}, R"(, "Transport": "tls", "PoolSize": 2, )" + extra);
    }
    // Joins keys and paths into JSON members: TLSCert with /a and TLSKey with /b become "TLSCert":
    // "/a", "TLSKey": "/b". Only the first goes without a leading comma, which is the form
    // ServerConfig and ClientConfig need. Values are put in unescaped, so they must not contain
    // quotes or backslashes.
    static std::string Files(std::initializer_list<std::pair<const char*, std::string>> keys) {
        std::string out;
        for (const auto& [k, v] : keys) out += fmt::format(R"({}"{}": "{}")", out.empty() ? "" : ", ", k, v);
        return out;
    }

    static TestPki* pki;
    Loop loop;
};

TestPki* TlsE2E::pki = nullptr;

// The settings are functions, not strings, because the table is built when the program starts,
// while the certificate paths exist only once SetUpTestSuite has made pki.
struct LinkMode {
    const char* name;
    std::string (*server)(const TestPki&);
    std::string (*client)(const TestPki&);
};

// The three ways for the ends to know each other: a shared password, a server certificate checked
// by the client, and certificates checked on both sides. The mutual client also sets
// TLSServerName, so it expects the name localhost although it dials 127.0.0.1.
const LinkMode linkModes[] = {
    {"psk", [](const TestPki&) { return std::string(R"("Password": "correct horse", "Cipher": "aes-128-gcm")"); },
     [](const TestPki&) { return std::string(R"("Password": "correct horse", "Cipher": "aes-128-gcm")"); }},
    {"cert",
     [](const TestPki& p) { return fmt::format(R"("TLSCert": "{}", "TLSKey": "{}")", p.ServerCert(), p.ServerKey()); },
     [](const TestPki& p) { return fmt::format(R"("TLSCA": "{}")", p.CA()); }},
    {"mutual",
     [](const TestPki& p) {
         return fmt::format(R"("TLSCert": "{}", "TLSKey": "{}", "TLSCA": "{}")", p.ServerCert(), p.ServerKey(), p.CA());
     },
     [](const TestPki& p) {
         return fmt::format(R"("TLSCA": "{}", "TLSCert": "{}", "TLSKey": "{}", "TLSServerName": "localhost")", p.CA(),
                            p.ClientCert(), p.ClientKey());
     }},
};

class TlsModeE2E : public TlsE2E, public ::testing::WithParamInterface<LinkMode> {};

// Several MB over many streams, both ways, through a relay that records the
// wire: no plaintext there, and replaying the client's bytes dials nothing.
TEST_P(TlsModeE2E, CarriesBytesExactlyAndShowsNothingReplayable) {
    const LinkMode& mode = GetParam();
    Target echo(Target::Kind::echo);
    uint16_t serverPort = testsupport::FreePort();
    TunnelProcess server("s", ServerConfig(serverPort, mode.server(*pki)));
    ASSERT_TRUE(server.Started()) << server.Proc().Stdout();
    // The client is pointed at the relay and the relay at the server. The server's own port stays
    // known to the test, which later replays to it directly, past the relay.
    CaptureRelay relay(serverPort);
    uint16_t local = testsupport::FreePort();
    TunnelProcess client("c", ClientConfig(relay.Port(), local, echo.Addr(), mode.client(*pki)));
    ASSERT_TRUE(client.Started()) << client.Proc().Stdout();

    constexpr int streams = 12;
    int ok = 0, done = 0;
    for (int i = 0; i < streams; i++) {
        asio::co_spawn(loop.io, [&, i]() -> asio::awaitable<void> {
            // Each stream has its own length and seed, so bytes delivered to the wrong stream
            // would not match. Lengths run from 524288 bytes for stream 0 to 569377 for stream 11,
            // about 6.5 MB in each direction, and mostly do not end on a round block size.
            if (co_await testsupport::EchoThrough(local, MarkedBytes(512 * 1024 + size_t(i) * 4099, uint32_t(i)))) ok++;
            done++;
        }, asio::detached);
    }
    // done counts failed streams too, so a broken one ends the wait early and is reported through
    // ok, not as a time-out.
    ASSERT_TRUE(loop.RunUntil([&] { return done == streams; }, 120s));
    EXPECT_EQ(ok, streams) << client.Proc().Stdout() << client.Proc().Stderr() << server.Proc().Stdout()
                           << server.Proc().Stderr();
    // Taken before any replay, as the count that the replays must leave unchanged.
    const size_t dialed = echo.Accepted();
    EXPECT_EQ(dialed, size_t(streams));

    auto fromClients = relay.FromClients();
    ASSERT_FALSE(fromClients.empty());
    // The target's address is looked for besides the marker, because it is in the client's
    // configuration alone and has to cross the link for the server to know where to dial.
    for (const std::string& wire : {fromClients.front(), relay.FromServer()}) {
        EXPECT_EQ(wire.find(marker), std::string::npos);
        EXPECT_EQ(wire.find(echo.Addr()), std::string::npos);
    }
    for (const std::string& recorded : fromClients) {
        // An empty record comes from a relayed connection that sent nothing; replaying it would
        // only test a silent connection.
        if (recorded.empty()) continue;
        // The outer limit is longer than the inner one, so a server that keeps the connection open
        // shows up as closed being false and not as a coroutine that failed to finish.
        auto [answer, closed] = loop.Run(SendAndWaitClose(serverPort, recorded, 30s), 40s);
        EXPECT_TRUE(closed) << "the server kept a replayed connection open";
    }
    // This has to come before the last echo, which opens a target connection of its own and raises
    // the count.
    EXPECT_EQ(echo.Accepted(), dialed) << "a replayed session opened a target connection";
    EXPECT_TRUE(loop.Run(testsupport::EchoThrough(local, MarkedBytes(1000, 99)), 30s)) << "the tunnel stopped serving";
}

// GoogleTest builds test names from these strings, so they must be unique and made of letters,
// digits or underscores. The names in the refusals table follow the same rule.
INSTANTIATE_TEST_SUITE_P(Modes, TlsModeE2E, ::testing::ValuesIn(linkModes),
                         [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    std::string (*server)(const TestPki&);
    std::string (*client)(const TestPki&);  // the peer that must be refused
    // The client itself fails the handshake. A server that refuses a client
    // certificate does so after the client has finished its part.
    bool clientFails;
};

// In the third row both ends hold the same password, yet the client trusts another CA than the one
// behind the server's certificate. A refusal is expected there as well, so a matching password
// must not make up for a certificate that fails. The last two rows share a server that demands
// client certificates and differ in whether the client sends none or one from elsewhere.
const Refusal refusals[] = {
    {"WrongPassword", [](const TestPki&) { return std::string(R"("Password": "Pa55-right")"); },
     [](const TestPki&) { return std::string(R"("Password": "Pa55-wrong")"); }, true},
    {"WrongCA",
     [](const TestPki& p) { return fmt::format(R"("TLSCert": "{}", "TLSKey": "{}")", p.ServerCert(), p.ServerKey()); },
     [](const TestPki& p) { return fmt::format(R"("TLSCA": "{}")", p.OtherCA()); }, true},
    {"PskAtACertificateServer",
     [](const TestPki& p) { return fmt::format(R"("TLSCert": "{}", "TLSKey": "{}", "Password": "pw")", p.ServerCert(), p.ServerKey()); },
     [](const TestPki& p) { return fmt::format(R"("TLSCA": "{}", "Password": "pw")", p.OtherCA()); }, true},
    {"MissingClientCertificate",
     [](const TestPki& p) {
         return fmt::format(R"("TLSCert": "{}", "TLSKey": "{}", "TLSCA": "{}")", p.ServerCert(), p.ServerKey(), p.CA());
     },
     [](const TestPki& p) { return fmt::format(R"("TLSCA": "{}")", p.CA()); }, false},
    {"UntrustedClientCertificate",
     [](const TestPki& p) {
         return fmt::format(R"("TLSCert": "{}", "TLSKey": "{}", "TLSCA": "{}")", p.ServerCert(), p.ServerKey(), p.CA());
     },
     [](const TestPki& p) {
         return fmt::format(R"("TLSCA": "{}", "TLSCert": "{}", "TLSKey": "{}")", p.CA(), p.RogueCert(), p.RogueKey());
     }, false},
};

// The good client of each refusal's server: proves that the server still serves.
std::string GoodClient(const Refusal& r, const TestPki& p) {
    // The choice rests on the text of the server's settings: without TLSCert it is the password
    // server, whose password must be the one in the first row of the table. The other servers get
    // a client with a full certificate, which also suits those that do not ask for one.
    std::string server = r.server(p);
    if (server.find("TLSCert") == std::string::npos) return R"("Password": "Pa55-right")";
    return fmt::format(R"("TLSCA": "{}", "TLSCert": "{}", "TLSKey": "{}")", p.CA(), p.ClientCert(), p.ClientKey());
}

class TlsRefusalE2E : public TlsE2E, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TlsRefusalE2E, RefusedBeforeAnyDialAndBothKeepServing) {
    const Refusal& r = GetParam();
    Target echo(Target::Kind::echo);
    uint16_t serverPort = testsupport::FreePort();
    TunnelProcess server("s", ServerConfig(serverPort, r.server(*pki)));
    ASSERT_TRUE(server.Started()) << server.Proc().Stdout();
    uint16_t badLocal = testsupport::FreePort(), badMetrics = testsupport::FreePort();
    // The metrics address is added with its own leading comma, since the client settings of each
    // row end without one. The client is expected to start even though its peer will refuse it,
    // because the handshake failure belongs to the link and not to its configuration.
    TunnelProcess bad("c", ClientConfig(serverPort, badLocal, echo.Addr(),
                                        r.client(*pki) + fmt::format(R"(, "MetricsAddr": "127.0.0.1:{}")", badMetrics)));
    ASSERT_TRUE(bad.Started()) << bad.Proc().Stdout();

    constexpr int attempts = 2;
    for (int attempt = 0; attempt < attempts; attempt++) {
        // The local application must see its connection closed with no byte in answer, so that an
        // authentication failure cannot be mistaken for data from the target.
        auto [answer, closed] = loop.Run(SendAndWaitClose(badLocal, "hello", 30s), 40s);
        EXPECT_TRUE(closed);
        EXPECT_EQ(answer, "");
    }
    EXPECT_TRUE(server.Proc().WaitStdout("TLS handshake with 127.0.0.1:", 10000ms)) << server.Proc().Stdout();
    // With TLS 1.3 a client has finished its own part of the handshake before the server judges
    // its certificate. Its dial then counts as a success, so the failure counter and the health
    // answer are checked only in the rows where the client is the one to refuse.
    if (r.clientFails) {
        EXPECT_TRUE(bad.Proc().WaitStdout("Connect to server fail:", 10000ms)) << bad.Proc().Stdout();
        // Each connection dialled a slot of its own, and each dial failed on who the server is.
        EXPECT_EQ(testsupport::ScrapeUntil(badMetrics, R"(vorl_tunnel_server_dial_failures_total{reason="authentication"})",
                                           attempts),
                  attempts)
            << bad.Proc().Stdout();
        // Asked after the counter has been polled, when both dials should be known to have failed
        // and no server link is up.
        auto health = testsupport::HttpGet(badMetrics, "/healthz");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 503);
    }
    EXPECT_EQ(echo.Accepted(), 0u);
    // A wait of zero only looks: no value means that the process is still running.
    EXPECT_FALSE(bad.Proc().Wait(0ms).has_value()) << "the refused client ended";

    uint16_t goodLocal = testsupport::FreePort();
    // The same server process is used again, which shows that the refusals did not harm it for a
    // client with the right credentials.
    TunnelProcess good("c", ClientConfig(serverPort, goodLocal, echo.Addr(), GoodClient(r, *pki)));
    ASSERT_TRUE(good.Started());
    EXPECT_TRUE(loop.Run(testsupport::EchoThrough(goodLocal, MarkedBytes(100000, 7)), 30s)) << server.Proc().Stdout() << good.Proc().Stdout();
    const std::string log = server.Proc().Stdout() + bad.Proc().Stdout();
    // The right and the wrong password both begin with Pa55, so one search covers the two, in the
    // logs of the server and of the refused client.
    EXPECT_EQ(log.find("Pa55"), std::string::npos) << "a password showed in the log";
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsRefusalE2E, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Each way a handshake fails, through both binaries (or the openssl command
// where a peer must speak what the tunnel does not): each end's line keeps its
// first words, then says why in plain words, then gives OpenSSL's text.
TEST_F(TlsE2E, EachHandshakeFailureSaysWhyInPlainWords) {
    // What plays an end: the tunnel over TLS with these settings, the tunnel
    // over plain TCP, or openssl speaking TLS 1.2 only.
    enum class Peer { tls, plain, tls12 };
    // The settings strings are read only for an end that is Peer::tls; rows with a plain or an
    // openssl end leave them empty.
    struct Case {
        const char* name;
        Peer server;
        std::string serverSettings;
        Peer client;
        std::string clientSettings;
        // In the client's output; empty: not checked. A server that refuses
        // the client's certificate does so after the client's handshake: the
        // client's reader or its writer meets the refusal first, and the line
        // begins "Failed to read header" or "Failed to write header".
        std::string clientSays;
        std::string serverSays;  // in the server's output, after "TLS handshake with 127.0.0.1:<port> failed: "
    };
    const TestPki& p = *pki;
    const std::string serverCert = Files({{"TLSCert", p.ServerCert()}, {"TLSKey", p.ServerKey()}});
    const std::string mutual = Files({{"TLSCert", p.ServerCert()}, {"TLSKey", p.ServerKey()}, {"TLSCA", p.CA()}});
    const std::string trusting = Files({{"TLSCA", p.CA()}});
    // Shared by two rows with the roles swapped: the server logs it when the client does not know
    // its CA, and the client logs it when the server does not know the client's.
    const std::string unknownCa = "the peer does not know the CA that signed this end's certificate: tlsv1 alert unknown ca";
    const Case cases[] = {
        {"wrong password", Peer::tls, R"("Password": "Pa55-right")", Peer::tls, R"("Password": "Pa55-wrong")",
         "Connect to server fail: the server has another Password (the pre-shared keys differ): "
         "sslv3 alert illegal parameter",
         "the client has another Password (the pre-shared keys differ): binder does not verify"},
        {"certificate without the name dialled", Peer::tls, Files({{"TLSCert", p.ElsewhereCert()}, {"TLSKey", p.ElsewhereKey()}}),
         Peer::tls, trusting,
         "Connect to server fail: the server's certificate does not name the host or address dialled; set "
         "TLSServerName to a name it carries: certificate verify failed: IP address mismatch",
         "the peer refused this end's certificate: "},
        {"certificate of another CA", Peer::tls, serverCert, Peer::tls, Files({{"TLSCA", p.OtherCA()}}),
         "Connect to server fail: the server's certificate is not signed by TLSCA: certificate verify failed: "
         "unable to get local issuer certificate",
         unknownCa},
        {"expired certificate", Peer::tls, Files({{"TLSCert", p.ExpiredCert()}, {"TLSKey", p.ExpiredKey()}}), Peer::tls,
         trusting,
         "Connect to server fail: the server's certificate is expired (or this host's clock is wrong): "
         "certificate verify failed: certificate has expired",
         "the peer finds this end's certificate expired: sslv3 alert certificate expired"},
        {"certificate not valid yet", Peer::tls,
         Files({{"TLSCert", p.NotYetValidCert()}, {"TLSKey", p.NotYetValidKey()}}), Peer::tls, trusting,
         "Connect to server fail: the server's certificate is not valid yet (or this host's clock is wrong): "
         "certificate verify failed: certificate is not yet valid",
         "the peer refused this end's certificate: sslv3 alert bad certificate"},
        {"no client certificate", Peer::tls, mutual, Peer::tls, trusting,
         "the server requires a client certificate: tlsv13 alert certificate required",
         "the client sent no certificate, and TLSCA requires one: peer did not return a certificate"},
        {"client certificate of another CA", Peer::tls, mutual, Peer::tls,
         Files({{"TLSCA", p.CA()}, {"TLSCert", p.RogueCert()}, {"TLSKey", p.RogueKey()}}),
         unknownCa,
         "the client's certificate is not signed by TLSCA: certificate verify failed: unable to get local issuer "
         "certificate"},
        {"plain client", Peer::tls, R"("Password": "pw")", Peer::plain, "", "the server seems to speak TLS",
         "the client seems to speak plain TCP, not TLS: wrong version number"},
        {"plain server", Peer::plain, "", Peer::tls, R"("Password": "pw")",
         "Connect to server fail: the server seems to speak plain TCP, not TLS", ""},
        {"TLS 1.2 client", Peer::tls, serverCert, Peer::tls12, "", "",
         "the client speaks TLS below 1.3 only: unsupported protocol"},
        {"TLS 1.2 server", Peer::tls12, "", Peer::tls, trusting,
         "Connect to server fail: the peer speaks TLS below 1.3 only: tlsv1 alert protocol version", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Target echo(Target::Kind::echo);
        const uint16_t serverPort = testsupport::FreePort(), local = testsupport::FreePort();
        std::unique_ptr<TunnelProcess> server, client;
        std::unique_ptr<testsupport::Process> opensslServer;
        // openssl is no TunnelProcess and has no Started to wait on, so its port is polled until
        // something listens there. In this branch server stays null, and the check of the server's
        // output is skipped.
        if (c.server == Peer::tls12) {
            opensslServer = std::make_unique<testsupport::Process>(
                "/usr/bin/openssl", std::vector<std::string>{"s_server", "-accept", fmt::format("127.0.0.1:{}", serverPort),
                                                             "-cert", p.ServerCert(), "-key", p.ServerKey(), "-tls1_2",
                                                             "-quiet"});
            ASSERT_TRUE(loop.RunUntil([&] { return testsupport::Listening(serverPort); }, 20s));
        } else {
            server = std::make_unique<TunnelProcess>(
                "s", c.server == Peer::tls ? ServerConfig(serverPort, c.serverSettings) : testsupport::ServerJson(serverPort));
            ASSERT_TRUE(server->Started()) << server->Proc().Stdout();
        }
        if (c.client == Peer::tls12) {
            // This runs openssl to its end, or for 20 s at most, before going on. client stays
            // null, so only the server's line is checked afterwards.
            testsupport::RunProcess("/usr/bin/openssl",
                                    {"s_client", "-connect", fmt::format("127.0.0.1:{}", serverPort), "-tls1_2"}, {},
                                    20000ms);
        } else {
            client = std::make_unique<TunnelProcess>(
                "c", c.client == Peer::tls
                         ? ClientConfig(serverPort, local, echo.Addr(), c.clientSettings)
                         : testsupport::ClientJson(serverPort, {{local, echo.Addr()}}, R"(, "PoolSize": 2)"));
            ASSERT_TRUE(client->Started()) << client->Proc().Stdout();
            // The local connection gives the client a reason to use a server link, and so provokes
            // the handshake the row is about.
            auto [answer, closed] = loop.Run(SendAndWaitClose(local, "hello", 30s), 40s);
            EXPECT_TRUE(closed);
        }
        if (client && !c.clientSays.empty()) {
            // The client may write its line after it has closed the local connection, so both its
            // outputs are read again until the text shows or 10 s pass.
            auto said = [&] {
                return (client->Proc().Stdout() + client->Proc().Stderr()).find(c.clientSays) != std::string::npos;
            };
            EXPECT_TRUE(loop.RunUntil(said, 10s)) << client->Proc().Stdout() << client->Proc().Stderr();
        }
        if (server && !c.serverSays.empty()) {
            EXPECT_TRUE(server->Proc().WaitStdout(c.serverSays, 10000ms)) << server->Proc().Stdout();
            const std::string out = server->Proc().Stdout();
            const size_t at = out.find(c.serverSays);
            // Finds the start of the line that holds the reason. When it is the very first line,
            // rfind returns npos, and adding 1 wraps that to 0, which is just the start wanted.
            // Without a match the start is 0 too, and the expectation above has already failed.
            const size_t lineStart = at == std::string::npos ? 0 : out.rfind('\n', at) + 1;
            // Only the part of the line before the reason is searched, which proves that the
            // reason belongs to a handshake line and not merely that both texts occur somewhere in
            // the log.
            EXPECT_NE(out.substr(lineStart, at - lineStart).find("TLS handshake with 127.0.0.1:"), std::string::npos)
                << out;
        }
        // Whatever went wrong in the handshake, the server must not have opened a connection to
        // the target.
        EXPECT_EQ(echo.Accepted(), 0u);
    }
}

// Connections that never start a handshake are closed within its bound,
// while a real client goes on being served.
TEST_F(TlsE2E, SilentAndGarbageConnectionsAreClosed) {
    Target echo(Target::Kind::echo);
    uint16_t serverPort = testsupport::FreePort();
    TunnelProcess server("s", ServerConfig(serverPort, R"("Password": "pw")"));
    ASSERT_TRUE(server.Started()) << server.Proc().Stdout();
    uint16_t local = testsupport::FreePort();
    TunnelProcess client("c", ClientConfig(serverPort, local, echo.Addr(), R"("Password": "pw")"));
    ASSERT_TRUE(client.Started());

    // Starts as a plain HTTP request and goes on with 3000 random bytes from a fixed seed, so that
    // each run sends the same input.
    std::string garbage = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (auto b : RandomBytes(3000, 5)) garbage.push_back(char(b));
    struct Probe {
        std::string bytes;
        bool closed = false;
        bool done = false;
    };
    // One probe sends nothing, one sends the garbage, and one stops after five bytes. The length
    // of the last is given explicitly, because its zero byte would otherwise end the string early.
    std::vector<Probe> probes = {{"", false, false}, {garbage, false, false}, {std::string("\x16\x03\x01\x00\x05", 5), false, false}};
    // Each coroutine keeps a reference to its element, so the vector must not grow or move while
    // the probes run. They wait side by side, which makes the whole wait about as long as the
    // slowest one.
    for (auto& p : probes) {
        asio::co_spawn(loop.io, [&p, serverPort]() -> asio::awaitable<void> {
            auto [answer, closed] = co_await SendAndWaitClose(serverPort, p.bytes, 40s);
            p.closed = closed;
            p.done = true;
        }, asio::detached);
    }
    // Served meanwhile.
    EXPECT_TRUE(loop.Run(testsupport::EchoThrough(local, MarkedBytes(200000, 3)), 30s));
    // The limit of 60 s leaves room for the 40 s each probe allows itself, so a connection left
    // open is reported by its own number below.
    ASSERT_TRUE(loop.RunUntil([&] { return std::all_of(probes.begin(), probes.end(), [](auto& p) { return p.done; }); }, 60s));
    for (size_t i = 0; i < probes.size(); i++) EXPECT_TRUE(probes[i].closed) << "probe " << i;
    // A probe can be closed for other reasons than time, so the log must also show that the
    // handshake bound itself took effect.
    EXPECT_TRUE(server.Proc().WaitStdout("tls handshake timed out", 10000ms)) << server.Proc().Stdout();
    EXPECT_TRUE(loop.Run(testsupport::EchoThrough(local, MarkedBytes(1000, 4)), 30s));
    // The two echo calls account for both target connections; the probes added none.
    EXPECT_EQ(echo.Accepted(), 2u);
}

// Several times more connections than the server takes handshakes at once,
// each sending the first byte of a hello and then nothing: the server's
// memory stays within a bound while they wait, and a real client is served
// once they are gone.
TEST_F(TlsE2E, AFloodOfStalledHandshakesHoldsBoundedMemory) {
    constexpr int flood = 2000;
    // 65536 kB for 2000 connections allows roughly 32 kB each, if all of them were held at once.
    constexpr long boundKb = 64 * 1024;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Each socket of the flood takes a descriptor in this process, so the soft limit is raised to
    // the hard one. This happens before the server is started, because a child process inherits
    // the limits in force at that moment.
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0) << strerror(errno);
    // The 500 on top of the flood are for the descriptors the test needs besides these sockets.
    ASSERT_GE(lim.rlim_cur, rlim_t(flood + 500)) << "too few descriptors for the flood";

    Target echo(Target::Kind::echo);
    uint16_t serverPort = testsupport::FreePort();
    TunnelProcess server("s", ServerConfig(serverPort, R"("Password": "pw")"));
    ASSERT_TRUE(server.Started()) << server.Proc().Stdout();
    const pid_t pid = server.Proc().Pid();
    // Both baselines are taken from the started but idle server, so the later differences come
    // from the flood alone.
    const long before = testsupport::RssKb(pid);
    const int fdsBefore = testsupport::FdCount(pid);

    // Held by pointer, so each socket keeps its address while the vector grows and the coroutines
    // already running use it. The vector also keeps the sockets open after their coroutines end,
    // which is what keeps the handshakes stalled.
    std::vector<std::unique_ptr<tcp::socket>> socks;
    int connected = 0, done = 0;
    for (int i = 0; i < flood; i++) {
        socks.push_back(std::make_unique<tcp::socket>(loop.io));
        asio::co_spawn(loop.io, [&, s = socks.back().get()]() -> asio::awaitable<void> {
            auto [ec] = co_await s->async_connect({asio::ip::make_address("127.0.0.1"), serverPort},
                                                  asio::as_tuple(asio::use_awaitable));
            if (!ec) {
                // The length of 1 leaves out the zero that ends the literal. A connection counts
                // as connected only when this byte was written as well.
                auto [wec, n] = co_await asio::async_write(*s, asio::buffer("\x16", 1), asio::as_tuple(asio::use_awaitable));
                if (!wec) connected++;
            }
            done++;
        }, asio::detached);
    }
    ASSERT_TRUE(loop.RunUntil([&] { return done == flood; }, 60s)) << done << " of " << flood << " connects ended";
    EXPECT_EQ(connected, flood);
    // The server has taken what it takes of them (at least its limit, a few hundred).
    ASSERT_TRUE(loop.RunUntil([&] { return testsupport::FdCount(pid) >= fdsBefore + 256; }, 30s))
        << testsupport::FdCount(pid) << " descriptors, " << fdsBefore << " before";
    long peak = 0;
    // The condition is always false, so this is no wait for an event: it uses up its whole second
    // and samples the server's memory each time it is asked, keeping the highest value.
    loop.RunUntil([&] {
        peak = std::max(peak, testsupport::RssKb(pid));
        return false;
    }, 1s);
    EXPECT_LT(peak - before, boundKb) << "resident " << before << " kB before the flood, " << peak << " kB during it";

    // Closed only after the peak has been measured. The server can then let go of the stalled
    // handshakes, and the client below has to get through within the time allowed for its echo.
    for (auto& s : socks) s->close();
    uint16_t local = testsupport::FreePort();
    TunnelProcess client("c", ClientConfig(serverPort, local, echo.Addr(), R"("Password": "pw")"));
    ASSERT_TRUE(client.Started());
    EXPECT_TRUE(loop.Run(testsupport::EchoThrough(local, MarkedBytes(10000, 8)), 30s)) << client.Proc().Stdout();
}

// A client whose link differs from its server's says which one the server
// seems to speak; nothing reaches a target.
TEST_F(TlsE2E, AClientSaysWhatAMismatchedServerSeemsToSpeak) {
    // The expected line of the plain client does not begin with a connect failure: its TCP connect
    // succeeds, and the mismatch shows only when the two ends start to talk.
    struct Case {
        const char* name;
        bool tlsServer;  // else the client is the TLS end
        const char* expected;
    };
    const Case cases[] = {
        {"plain client, TLS server", true, "the server seems to speak TLS"},
        {"TLS client, plain server", false, "Connect to server fail: the server seems to speak plain TCP, not TLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Target echo(Target::Kind::echo);
        const uint16_t serverPort = testsupport::FreePort(), local = testsupport::FreePort();
        // The end without TLS gets a configuration with no Transport key at all, so this also
        // covers one side being left at the default.
        TunnelProcess server("s", c.tlsServer ? ServerConfig(serverPort, R"("Password": "pw")")
                                              : testsupport::ServerJson(serverPort));
        ASSERT_TRUE(server.Started()) << server.Proc().Stdout();
        TunnelProcess client("c", c.tlsServer
                                      ? testsupport::ClientJson(serverPort, {{local, echo.Addr()}}, R"(, "PoolSize": 2)")
                                      : ClientConfig(serverPort, local, echo.Addr(), R"("Password": "pw")"));
        ASSERT_TRUE(client.Started()) << client.Proc().Stdout();
        // The second attempt shows that the client still listens, and still closes without an
        // answer, after its first failure.
        for (int attempt = 0; attempt < 2; attempt++) {
            auto [answer, closed] = loop.Run(SendAndWaitClose(local, "hello", 30s), 40s);
            EXPECT_TRUE(closed);
            EXPECT_EQ(answer, "");
        }
        // The outputs are fetched again on each call, because the line may be written after the
        // local connection has been closed.
        auto logged = [&] { return (client.Proc().Stdout() + client.Proc().Stderr()).find(c.expected) != std::string::npos; };
        EXPECT_TRUE(loop.RunUntil(logged, 10s)) << client.Proc().Stdout() << client.Proc().Stderr();
        EXPECT_EQ(echo.Accepted(), 0u);
    }
}

// Configuration errors end the process with status 1 before it listens, naming
// the key and the file.
TEST_F(TlsE2E, ConfigurationErrorsNameTheKeyAndFile) {
    testsupport::TempDir dir;
    const std::string garbage = dir.Write("garbage.pem", "not a certificate\n");
    // key is spelled as in the file under test, TLSCert in JSON but tls_cert in YAML, since the
    // message has to name what the user wrote. reason is a piece of text expected anywhere in the
    // output.
    struct Case {
        const char* name;
        std::string mode;
        std::string file;  // file name; .yaml is read with -y
        std::string body;
        std::string key;
        std::string reason;
    };
    const std::string cert = pki->ServerCert(), key = pki->ServerKey();
    // Rows that go through fmt::format double their outer braces to get single ones, while the
    // plain raw strings do not. The YAML row with TLS in capitals expects a refusal, so the value
    // is matched by case. Rows about an unusable file expect its path as the reason, which tells
    // the user which file to look at.
    const std::vector<Case> cases = {
        {"unknown transport", "s", "c.json", R"({"Transport": "quic", "Password": "pw"})", "Transport", "quic"},
        {"unknown transport, yaml", "c", "c.yaml", "transport: TLS\npassword: pw\n", "transport", "TLS"},
        {"tls without password or certificate", "s", "c.json", R"({"Transport": "tls"})", "Transport", "Password"},
        {"certificate file missing", "s", "c.json",
         fmt::format(R"({{"Transport": "tls", "TLSCert": "{}/none.pem", "TLSKey": "{}"}})", dir.Path().string(), key),
         "TLSCert", "no such file or directory"},
        {"malformed certificate", "s", "c.json",
         fmt::format(R"({{"Transport": "tls", "TLSCert": "{}", "TLSKey": "{}"}})", garbage, key), "TLSCert", garbage},
        {"malformed key", "s", "c.json",
         fmt::format(R"({{"Transport": "tls", "TLSCert": "{}", "TLSKey": "{}"}})", cert, garbage), "TLSKey", garbage},
        {"key of another certificate", "s", "c.json",
         fmt::format(R"({{"Transport": "tls", "TLSCert": "{}", "TLSKey": "{}"}})", cert, pki->ClientKey()), "TLSKey",
         "mismatch"},
        {"certificate without key", "s", "c.json", fmt::format(R"({{"Transport": "tls", "TLSCert": "{}"}})", cert),
         "TLSKey", "missing"},
        {"malformed CA", "c", "c.json",
         fmt::format(R"({{"ServerAddr": "127.0.0.1:1", "Transport": "tls", "TLSCA": "{}"}})", garbage), "TLSCA", garbage},
        {"unreadable CA, yaml", "c", "c.yaml", fmt::format("transport: tls\ntls_ca: {}/none.pem\n", dir.Path().string()),
         "tls_ca", "no such file or directory"},
        {"encrypted key", "s", "c.json",
         fmt::format(R"({{"Transport": "tls", "TLSCert": "{}", "TLSKey": "{}"}})", cert, pki->EncryptedServerKey()),
         "TLSKey", pki->EncryptedServerKey() + ": the key is encrypted"},
        {"encrypted client key, yaml", "c", "c.yaml",
         fmt::format("server_addr: 127.0.0.1:1\ntransport: tls\ntls_cert: {}\ntls_key: {}\n", cert, pki->EncryptedServerKey()),
         "tls_key", pki->EncryptedServerKey() + ": the key is encrypted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows reuse the names c.json and c.yaml; Write truncates, so nothing of the previous
        // row is left in the file.
        const std::string path = dir.Write(c.file, c.body);
        const bool yaml = c.file.ends_with(".yaml");
        // A process that accepted the bad configuration would keep running until the 30 s limit,
        // and so would not exit with status 1.
        auto r = testsupport::RunProcess(VORL_TUNNEL_BIN, {"-m", c.mode, yaml ? "-y" : "-c", path}, {}, 30000ms);
        EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
        // The path, the key and the colons are matched as one string, as in /tmp/x/c.json:
        // TLSCert: so a key that is merely mentioned elsewhere does not count.
        EXPECT_NE(r.out.find(path + ": " + c.key + ":"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Listen on:"), std::string::npos) << r.out;
        // OpenSSL can ask for the pass phrase of an encrypted key on the terminal, where a service
        // would hang. Both outputs are searched, since a prompt need not go to the same stream as
        // the error.
        EXPECT_EQ((r.out + r.err).find("pass phrase:"), std::string::npos) << "a prompt:\n" << r.out << r.err;
    }
}

// An own certificate outside its validity is named at start-up with its
// dates; the process starts all the same.
TEST_F(TlsE2E, StartupWarnsOfAnOwnCertificateOutsideItsValidity) {
    struct Case {
        const char* name;
        std::string mode, cert, key;
        std::string warning;  // empty: none
    };
    // The two spaces in dates such as Jan  1 come from OpenSSL, which pads the day to two columns.
    // An expired certificate is tried at both ends, as a client can have one of its own.
    const Case cases[] = {
        {"expired", "s", pki->ExpiredCert(), pki->ExpiredKey(),
         "is expired (notBefore Jan  1 00:00:00 2020 GMT, notAfter Feb  1 00:00:00 2020 GMT)"},
        {"not yet valid", "s", pki->NotYetValidCert(), pki->NotYetValidKey(),
         "is not valid yet (notBefore Jan  1 00:00:00 2099 GMT, notAfter Dec 31 00:00:00 2099 GMT)"},
        {"expired client certificate", "c", pki->ExpiredCert(), pki->ExpiredKey(),
         "is expired (notBefore Jan  1 00:00:00 2020 GMT, notAfter Feb  1 00:00:00 2020 GMT)"},
        {"valid", "s", pki->ServerCert(), pki->ServerKey(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = testsupport::FreePort();
        const std::string files = Files({{"TLSCert", c.cert}, {"TLSKey", c.key}});
        // Nothing listens on the port given to the client, and its target is never dialled: only
        // the start-up is looked at here. The client also gets TLSCA, so that it has something to
        // check a server by.
        TunnelProcess proc(c.mode, c.mode == "s" ? ServerConfig(port, files)
                                                 : ClientConfig(port, testsupport::FreePort(), "127.0.0.1:9",
                                                                files + fmt::format(R"(, "TLSCA": "{}")", pki->CA())));
        ASSERT_TRUE(proc.Started()) << proc.Proc().Stdout();
        // Read once, with no wait, so the warning has to be out by the time the process counts as
        // started.
        const std::string out = proc.Proc().Stdout();
        // The space after the path closes it off. In the valid row this prefix alone must be
        // missing, which rules out a warning about the certificate for any reason.
        const std::string line = "Warning: TLSCert " + c.cert + " ";
        if (c.warning.empty()) {
            EXPECT_EQ(out.find(line), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find(line + c.warning), std::string::npos) << out;
        }
    }
}

// A client with a server list and no TLSServerName checks each server's
// certificate against the host it dials that server by. The first two
// certificates each name only the host their server is dialled by; the
// third names another host, so its server is refused and its slot moves on.
TEST_F(TlsE2E, AServerListChecksEachServerByTheHostItDials) {
    Target echo(Target::Kind::echo);
    // The port defaults are evaluated for each element, so the three servers get ports of their
    // own, and the table needs to list just host and files.
    struct Node {
        std::string host, cert, key;
        uint16_t port = testsupport::FreePort();
        uint16_t metrics = testsupport::FreePort();
        std::unique_ptr<TunnelProcess> proc = nullptr;
    };
    // The last two are dialled by the same address and differ in their certificates, so only the
    // name check can tell them apart.
    Node servers[] = {{"localhost", pki->LocalhostOnlyCert(), pki->LocalhostOnlyKey()},
                        {"127.0.0.1", pki->IpOnlyCert(), pki->IpOnlyKey()},
                        {"127.0.0.1", pki->ElsewhereCert(), pki->ElsewhereKey()}};
    std::vector<std::string> addrs;
    for (Node& s : servers) {
        s.proc = std::make_unique<TunnelProcess>(
            "s", ServerConfig(s.port, fmt::format(R"("TLSCert": "{}", "TLSKey": "{}", "MetricsAddr": "127.0.0.1:{}")",
                                                  s.cert, s.key, s.metrics)));
        ASSERT_TRUE(s.proc->Started()) << s.proc->Proc().Stdout();
        addrs.push_back(fmt::format("{}:{}", s.host, s.port));
    }
    const uint16_t local = testsupport::FreePort();
    // The list is joined with a separator that closes one quoted string and opens the next, and
    // the format text supplies the outermost quotes. TLSServerName is left out on purpose, as it
    // would replace the host each server is dialled by.
    TunnelProcess client(
        "c", fmt::format(R"({{"ServerAddrs": ["{}"], "Transport": "tls", "TLSCA": "{}", "PoolSize": 3, )"
                         R"("Services": [{{"LocalAddr": "127.0.0.1:{}", "RemoteAddr": "{}"}}]}})",
                         fmt::join(addrs, R"(", ")"), pki->CA(), local, echo.Addr()));
    ASSERT_TRUE(client.Started()) << client.Proc().Stdout();

    // Each of the nine streams must succeed, including those whose slot was first sent to the
    // server with the wrong certificate.
    for (uint32_t i = 0; i < 9; i++) {
        EXPECT_TRUE(loop.Run(testsupport::EchoThrough(local, MarkedBytes(10000, i)), 30s)) << client.Proc().Stdout();
    }
    // The braces stay, though empty, because ParseMetrics writes them for samples without labels
    // too.
    const char* opened = "vorl_tunnel_streams_opened_total{}";
    EXPECT_GT(testsupport::Scrape(servers[0].metrics, opened), 0) << "the server dialled as localhost carried nothing";
    EXPECT_GT(testsupport::Scrape(servers[1].metrics, opened), 0) << "the server dialled as 127.0.0.1 carried nothing";
    // Scrape returns -1 when it fails, so an unreachable metrics page cannot pass for the zero
    // expected here, nor for the positive counts above.
    EXPECT_EQ(testsupport::Scrape(servers[2].metrics, opened), 0) << "a server whose certificate names another host";
    // Shows that the third server was in fact dialled, so its zero comes from the refusal and not
    // from being left out.
    EXPECT_TRUE(servers[2].proc->Proc().WaitStdout("TLS handshake with 127.0.0.1:", 10000ms))
        << servers[2].proc->Proc().Stdout();
}

// The stream sealing is kept for peers that speak it, with a warning; under
// TLS it is not used, and the log says so once.
TEST_F(TlsE2E, StartupLinesAboutTheSealing) {
    struct Case {
        std::string extra;
        std::string expected;
        std::string absent;
    };
    // absent holds what would contradict the row: a TLS line on a plain link, a warning where TLS
    // already protects the bytes, or talk of a cipher when none is configured.
    const Case cases[] = {
        {R"("Cipher": "aes-256-gcm")",
         "Warning: Cipher aes-256-gcm seals stream payloads only and protects neither their confidentiality nor their "
         "integrity; Transport \"tls\" does",
         "Transport: TLS"},
        {R"("Cipher": "aes-256-gcm", "Transport": "tls")", "Cipher aes-256-gcm is not used: Transport \"tls\" protects every byte",
         "Warning:"},
        {R"("Transport": "tls")", "Transport: TLS 1.3, pre-shared key from Password", "Cipher"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        uint16_t port = testsupport::FreePort();
        TunnelProcess server("s", fmt::format(R"({{"ServerAddr": "127.0.0.1:{}", "Password": "pw", {}}})", port, c.extra));
        ASSERT_TRUE(server.Started()) << server.Proc().Stdout();
        const std::string out = server.Proc().Stdout();
        size_t at = out.find(c.expected);
        ASSERT_NE(at, std::string::npos) << out;
        // If the start line were missing, find would return npos, the largest size_t, and the
        // comparison would fail as it should.
        EXPECT_LT(out.find("Start Server Mode"), at) << out;
        // The search resumes one character after the first match, so it finds a second copy of the
        // line but not the first one again.
        EXPECT_EQ(out.find(c.expected, at + 1), std::string::npos) << "logged twice:\n" << out;
        EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace vorl::test
