// Named clients through both binaries: each client's own credential and
// targets, the credentials refused, certificate clients, reloads that revoke
// and narrow while other clients run on, and clients files refused at start-up.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"
#include "support/pki.hpp"
#include "support/scrape.hpp"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::Target;
using testsupport::TestPki;
using testsupport::TunnelProcess;

// A blocking loopback connection whose every send and receive gives up after
// 10 s, so that a test waits on it without a bound of its own.
class Connection {
public:
    explicit Connection(uint16_t port) : fd_(testsupport::ConnectBounded(port, &connected_)) {}
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends data and reads as many bytes back (an echo target behind the
    // tunnel); true when exactly they came back.
    bool Exchange(const std::vector<std::byte>& data) { return Send(data) && Receive(data); }

    // The two halves of Exchange, for bytes that are on their way meanwhile.
    bool Send(const std::vector<std::byte>& data) {
        if (!connected_) return false;
        for (size_t sent = 0; sent < data.size();) {
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }
    bool Receive(const std::vector<std::byte>& want) {
        std::vector<std::byte> back(want.size());
        for (size_t got = 0; got < back.size();) {
            const ssize_t n = ::recv(fd_, back.data() + got, back.size() - got, 0);
            if (n <= 0) return false;
            got += size_t(n);
        }
        return back == want;
    }

    // Sends a few bytes and tells whether the connection then ends (closed
    // or reset) with nothing read; false when it is still open after the bound.
    bool EndsWithoutData() {
        if (!connected_) return false;
        ::send(fd_, "hello", 5, MSG_NOSIGNAL);
        char b[64];
        const ssize_t n = ::recv(fd_, b, sizeof b, 0);
        if (n == 0) return true;
        return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    }

private:
    bool connected_ = false;  // before fd_, whose initialiser sets it
    int fd_ = -1;
};

std::vector<std::byte> Bytes(size_t n, uint32_t seed) { return vorl::test::RandomBytes(n, seed); }

class ClientsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new TestPki(); }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }

    // A server on serverPort with the clients file and a metrics endpoint;
    // extra is more members, each after a comma.
    std::unique_ptr<TunnelProcess> StartServer(const std::string& clients, const std::string& extra = "") {
        clientsPath = files.Write("clients.yaml", clients);
        return std::make_unique<TunnelProcess>(
            "s", testsupport::ServerJson(serverPort, fmt::format(R"(, "Transport": "tls", "ClientsFile": "{}", )"
                                                                 R"("MetricsAddr": "127.0.0.1:{}", "LogLevel": "debug"{})",
                                                                 clientsPath, metricsPort, extra)));
    }

    // A client with one local port per target, each with a pool of one
    // session; settings are its credential members.
    std::unique_ptr<TunnelProcess> StartClient(const std::vector<testsupport::ServiceEntry>& services,
                                               const std::string& settings) {
        auto client = std::make_unique<TunnelProcess>(
            "c", testsupport::ClientJson(serverPort, services, R"(, "Transport": "tls", "PoolSize": 1, )" + settings));
        // Started means one service listens; the others follow.
        for (const auto& service : services) {
            EXPECT_TRUE(client->Proc().WaitStdout(fmt::format("Listen on: 127.0.0.1:{} ", service.local), 10000ms))
                << client->Proc().Stdout();
        }
        return client;
    }

    static std::string Named(const std::string& name, const std::string& password) {
        return fmt::format(R"("ClientName": "{}", "Password": "{}")", name, password);
    }

    double Metric(const std::string& key) { return testsupport::Scrape(metricsPort, key); }
    double MetricUntil(const std::string& key, double want) { return testsupport::ScrapeUntil(metricsPort, key, want); }

    // Rewrites the clients file and has the server reload it; true once it logged reloading it.
    bool Reload(Process& server, const std::string& clients, const std::string& logged) {
        files.Write("clients.yaml", clients);
        if (!server.WaitCatching(SIGHUP, 10000ms)) return false;
        server.Signal(SIGHUP);
        return server.WaitStdout(logged, 10000ms);
    }

    static TestPki* pki;
    testsupport::TempDir files;
    std::string clientsPath;
    const uint16_t serverPort = testsupport::FreePort();
    const uint16_t metricsPort = testsupport::FreePort();
};

TestPki* ClientsE2E::pki = nullptr;

TEST_F(ClientsE2E, TwoNamedClientsEachReachOnlyTheirOwnTargets) {
    Target a(Target::Kind::echo), b(Target::Kind::echo);
    auto server = StartServer(fmt::format("- name: alice\n  password: alice-pw\n  targets: [\"{}\"]\n"
                                          "- name: bob\n  password: bob-pw\n  targets: [\"{}\"]\n",
                                          a.Addr(), b.Addr()));
    ASSERT_TRUE(server->Started()) << server->Proc().Stdout();
    struct Client {
        std::string name;
        uint16_t toA = testsupport::FreePort(), toB = testsupport::FreePort();
        std::unique_ptr<TunnelProcess> proc = nullptr;
    };
    Client clients[] = {{"alice"}, {"bob"}};
    for (Client& c : clients) {
        c.proc = StartClient({{c.toA, a.Addr()}, {c.toB, b.Addr()}}, Named(c.name, c.name + "-pw"));
        ASSERT_TRUE(c.proc->Started()) << c.proc->Proc().Stdout();
    }
    struct Case {
        size_t client;
        bool toA;
        bool reached;
    };
    const Case cases[] = {{0, true, true}, {0, false, false}, {1, true, false}, {1, false, true}};
    for (const Case& c : cases) {
        Client& client = clients[c.client];
        SCOPED_TRACE(client.name + (c.toA ? " to a" : " to b"));
        Connection conn(c.toA ? client.toA : client.toB);
        if (c.reached) {
            EXPECT_TRUE(conn.Exchange(Bytes(100000, uint32_t(c.client)))) << server->Proc().Stdout();
        } else {
            EXPECT_TRUE(conn.EndsWithoutData());
            const std::string line = fmt::format("Host {} is not in white list client={}\n",
                                                 (c.toA ? a : b).Addr(), client.name);
            EXPECT_TRUE(server->Proc().WaitStdout(line, 10000ms)) << server->Proc().Stdout();
        }
    }
    EXPECT_EQ(a.Accepted(), 1u);
    EXPECT_EQ(b.Accepted(), 1u);
    for (const Client& c : clients) {
        SCOPED_TRACE(c.name);
        const std::string label = fmt::format(R"(client="{}")", c.name);
        EXPECT_EQ(Metric("vorl_tunnel_client_streams_opened_total{" + label + "}"), 1);
        EXPECT_EQ(MetricUntil("vorl_tunnel_client_relayed_bytes_total{" + label + R"(,direction="from_target"})", 100000),
                  100000);
        // A pool of one per service.
        EXPECT_EQ(Metric("vorl_tunnel_client_sessions_open{" + label + "}"), 2);
        EXPECT_TRUE(server->Proc().WaitStdout("end=normal client=" + c.name + "\n", 10000ms)) << server->Proc().Stdout();
    }
    EXPECT_EQ(Metric("vorl_tunnel_white_list_refusals_total{}"), 2);
}

// Each is refused in the handshake: the server names why, counts it by
// reason, and no target is reached; the server goes on serving.
TEST_F(ClientsE2E, RefusedCredentialsFailTheHandshakeAndReachNothing) {
    Target a(Target::Kind::echo);
    auto server = StartServer("- name: alice\n  password: alice-pw\n- name: bob\n  password: bob-pw\n",
                              R"(, "Password": "server-pw")");
    ASSERT_TRUE(server->Started()) << server->Proc().Stdout();
    EXPECT_NE(server->Proc().Stdout().find("Warning: Password is set beside ClientsFile: the server accepts it from no client"),
              std::string::npos)
        << server->Proc().Stdout();
    struct Case {
        const char* name;
        std::string settings;
        std::string serverSays;  // after "TLS handshake with 127.0.0.1:<port> failed: "
        std::string reason;
    };
    const Case cases[] = {
        {"wrong password", Named("alice", "wrong-pw"),
         "the client's Password is not the one of its name in ClientsFile (the pre-shared keys differ)",
         "authentication"},
        {"unknown name", Named("carol", "alice-pw"), "the client's name is not in ClientsFile", "unknown_name"},
        {"a listed name with another client's password", Named("alice", "bob-pw"),
         "the client's Password is not the one of its name in ClientsFile", "authentication"},
        {"the server's own password, unnamed", R"("Password": "server-pw")", "the client's name is not in ClientsFile",
         "unknown_name"},
    };
    std::map<std::string, double> failures;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t local = testsupport::FreePort();
        const size_t linesBefore = server->Proc().Stdout().size();
        auto client = StartClient({{local, a.Addr()}}, c.settings);
        ASSERT_TRUE(client->Started()) << client->Proc().Stdout();
        Connection conn(local);
        EXPECT_TRUE(conn.EndsWithoutData());
        // The same words may stand in an earlier case's line: only this case's count.
        EXPECT_TRUE(server->Proc().WaitStdout(c.serverSays, 10000ms, linesBefore)) << server->Proc().Stdout();
        EXPECT_NE(server->Proc().Stdout().find("TLS handshake with 127.0.0.1:", linesBefore), std::string::npos);
        EXPECT_TRUE(client->Proc().WaitStdout("Connect to server fail: ", 10000ms)) << client->Proc().Stdout();
        failures[c.reason]++;
        const std::string key = fmt::format(R"(vorl_tunnel_session_handshake_failures_total{{reason="{}"}})", c.reason);
        EXPECT_GE(MetricUntil(key, failures[c.reason]), failures[c.reason]);
    }
    EXPECT_EQ(a.Accepted(), 0u);

    const uint16_t local = testsupport::FreePort();
    auto good = StartClient({{local, a.Addr()}}, Named("alice", "alice-pw"));
    ASSERT_TRUE(good->Started());
    Connection conn(local);
    EXPECT_TRUE(conn.Exchange(Bytes(10000, 1))) << server->Proc().Stdout();
    EXPECT_EQ(server->Proc().Stdout().find("-pw"), std::string::npos) << "a password showed in the log";
}

// Certificate clients named by the subject CN or a DNS name of a certificate
// from TLSCA, beside a password client on the same server.
TEST_F(ClientsE2E, CertificateClientsByCommonNameAndDnsName) {
    ASSERT_TRUE(pki->Ok()) << pki->Error();
    Target a(Target::Kind::echo), b(Target::Kind::echo), c(Target::Kind::echo);
    // client.pem has the CN "client"; localhost-only.pem the CN
    // "localhost-only" and the DNS name "localhost"; elsewhere.pem names
    // "elsewhere" and "elsewhere.invalid", neither listed.
    auto server = StartServer(
        fmt::format("- name: client\n  certificate: true\n  targets: [\"{}\"]\n"
                    "- name: localhost\n  certificate: true\n  targets: [\"{}\"]\n"
                    "- name: runner\n  password: runner-pw\n  targets: [\"{}\"]\n"
                    "- name: localhost-only\n  password: not-a-certificate\n",
                    a.Addr(), b.Addr(), c.Addr()),
        fmt::format(R"(, "TLSCert": "{}", "TLSKey": "{}", "TLSCA": "{}")", pki->ServerCert(), pki->ServerKey(),
                    pki->CA()));
    ASSERT_TRUE(server->Started()) << server->Proc().Stdout();
    auto certificate = [&](const std::string& cert, const std::string& key) {
        return fmt::format(R"("TLSCA": "{}", "TLSCert": "{}", "TLSKey": "{}")", pki->CA(), cert, key);
    };
    struct Case {
        const char* name;
        std::string settings;
        const Target* reaches;  // null: refused
        const Target* refused;  // a target the client may not reach; null: none
    };
    const Case cases[] = {
        {"by common name", certificate(pki->ClientCert(), pki->ClientKey()), &a, &b},
        {"by DNS name", certificate(pki->LocalhostOnlyCert(), pki->LocalhostOnlyKey()), &b, &a},
        {"password client", Named("runner", "runner-pw"), &c, &a},
        {"a certificate naming no certificate client", certificate(pki->ElsewhereCert(), pki->ElsewhereKey()), nullptr,
         &a},
    };
    size_t reached = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const uint16_t toAllowed = testsupport::FreePort(), toRefused = testsupport::FreePort();
        std::vector<testsupport::ServiceEntry> services = {{toRefused, k.refused->Addr()}};
        if (k.reaches) services.push_back({toAllowed, k.reaches->Addr()});
        auto client = StartClient(services, k.settings);
        ASSERT_TRUE(client->Started()) << client->Proc().Stdout();
        if (k.reaches) {
            Connection conn(toAllowed);
            EXPECT_TRUE(conn.Exchange(Bytes(50000, 2))) << server->Proc().Stdout() << client->Proc().Stdout();
            reached++;
        }
        Connection refused(toRefused);
        EXPECT_TRUE(refused.EndsWithoutData());
        if (!k.reaches) {
            EXPECT_TRUE(server->Proc().WaitStdout("the client proved no name that ClientsFile lists", 10000ms))
                << server->Proc().Stdout();
        }
    }
    EXPECT_EQ(a.Accepted() + b.Accepted() + c.Accepted(), reached);
    EXPECT_EQ(Metric(R"(vorl_tunnel_client_streams_opened_total{client="localhost"})"), 1);
    EXPECT_EQ(Metric(R"(vorl_tunnel_client_streams_opened_total{client="localhost-only"})"), 0)
        << "a password client's name taken from a certificate";
}

// A reload closes the sessions of a removed client and of one whose password
// changed, resets a narrowed client's streams to the target it lost, and
// leaves the rest alone: a transfer across the reload arrives byte for byte.
TEST_F(ClientsE2E, ReloadRevokesAndNarrowsWhileOthersRunOn) {
    Target a(Target::Kind::echo), b(Target::Kind::echo);
    const std::string before = fmt::format(
        "- name: alice\n  password: alice-pw\n  targets: [\"{0}\"]\n"
        "- name: bob\n  password: bob-pw\n  targets: [\"{0}\"]\n"
        "- name: dave\n  password: dave-pw\n  targets: [\"{0}\"]\n"
        "- name: carol\n  password: carol-pw\n  targets: [\"{0}\", \"{1}\"]\n",
        a.Addr(), b.Addr());
    const std::string after = fmt::format(
        "- name: alice\n  password: alice-pw\n  targets: [\"{0}\"]\n"
        "- name: dave\n  password: dave-new-pw\n  targets: [\"{0}\"]\n"
        "- name: carol\n  password: carol-pw\n  targets: [\"{0}\"]\n",
        a.Addr());
    auto server = StartServer(before);
    ASSERT_TRUE(server->Started()) << server->Proc().Stdout();

    struct Client {
        std::string name;
        const Target* target;
        bool keepsStream;  // the open stream survives the reload
        bool admitted;     // a new connection after the reload is served
        uint16_t local = testsupport::FreePort();
        std::unique_ptr<TunnelProcess> proc = nullptr;
        std::unique_ptr<Connection> conn = nullptr;
    };
    Client clients[] = {
        {"alice", &a, true, true}, {"bob", &a, false, false}, {"dave", &a, false, false},
        {"carol", &b, false, false}, {"carol", &a, true, true},
    };
    constexpr size_t chunk = 64 * 1024, rounds = 16;
    std::vector<std::vector<std::byte>> transfer;
    for (uint32_t i = 0; i < 2 * rounds; i++) transfer.push_back(Bytes(chunk, 100 + i));
    for (Client& c : clients) {
        SCOPED_TRACE(c.name);
        c.proc = StartClient({{c.local, c.target->Addr()}}, Named(c.name, c.name + "-pw"));
        ASSERT_TRUE(c.proc->Started()) << c.proc->Proc().Stdout();
        c.conn = std::make_unique<Connection>(c.local);
        ASSERT_TRUE(c.conn->Exchange(Bytes(1000, 1))) << server->Proc().Stdout();
    }
    // Alice's transfer on one stream: rounds before the reload, 256 KiB on
    // their way through the tunnel while it happens, rounds after.
    Connection& alice = *clients[0].conn;
    for (size_t i = 0; i < rounds; i++) ASSERT_TRUE(alice.Exchange(transfer[i])) << "round " << i;
    const std::vector<std::byte> inFlight = Bytes(4 * chunk, 99);
    ASSERT_TRUE(alice.Send(inFlight));

    ASSERT_TRUE(Reload(server->Proc(), after, "Reload clients from: " + clientsPath + " (3 clients)"))
        << server->Proc().Stdout();
    EXPECT_TRUE(alice.Receive(inFlight)) << "the bytes on their way during the reload";
    for (size_t i = rounds; i < 2 * rounds; i++) EXPECT_TRUE(alice.Exchange(transfer[i])) << "round " << i;

    for (Client& c : clients) {
        SCOPED_TRACE(c.name + " to " + c.target->Addr());
        if (c.keepsStream) {
            EXPECT_TRUE(c.conn->Exchange(Bytes(1000, 3)));
        } else {
            EXPECT_TRUE(c.conn->EndsWithoutData());
        }
        Connection fresh(c.local);
        if (c.admitted) {
            EXPECT_TRUE(fresh.Exchange(Bytes(1000, 4))) << server->Proc().Stdout();
        } else {
            EXPECT_TRUE(fresh.EndsWithoutData());
        }
    }
    EXPECT_EQ(MetricUntil(R"(vorl_tunnel_client_sessions_open{client="bob"})", 0), 0);
    EXPECT_EQ(MetricUntil(R"(vorl_tunnel_client_sessions_open{client="dave"})", 0), 0);
    EXPECT_EQ(Metric(R"(vorl_tunnel_client_sessions_open{client="alice"})"), 1) << "alice's session was replaced";
}

// A clients file that fails to load on SIGHUP is logged and the one in force stays.
TEST_F(ClientsE2E, AFileThatFailsToLoadOnReloadKeepsTheOldOne) {
    Target a(Target::Kind::echo);
    const std::string good = fmt::format("- name: alice\n  password: alice-pw\n  targets: [\"{}\"]\n", a.Addr());
    auto server = StartServer(good);
    ASSERT_TRUE(server->Started()) << server->Proc().Stdout();
    const uint16_t aliceLocal = testsupport::FreePort();
    auto alice = StartClient({{aliceLocal, a.Addr()}}, Named("alice", "alice-pw"));
    ASSERT_TRUE(alice->Started());
    Connection open(aliceLocal);
    ASSERT_TRUE(open.Exchange(Bytes(1000, 1)));

    const std::string broken = good + "- name: bob\n  password: bob-pw\n- name: alice\n  password: other\n";
    ASSERT_TRUE(Reload(server->Proc(), broken, clientsPath + ": client 3 \"alice\": the name of client 1 again"))
        << server->Proc().Stdout();
    EXPECT_EQ(server->Proc().Stdout().find("Reload clients from:"), std::string::npos) << server->Proc().Stdout();

    EXPECT_TRUE(open.Exchange(Bytes(1000, 2)));
    // A new handshake of alice's still works, and bob's file entry never took effect.
    const uint16_t again = testsupport::FreePort(), bobLocal = testsupport::FreePort();
    auto alice2 = StartClient({{again, a.Addr()}}, Named("alice", "alice-pw"));
    auto bob = StartClient({{bobLocal, a.Addr()}}, Named("bob", "bob-pw"));
    ASSERT_TRUE(alice2->Started() && bob->Started());
    Connection second(again);
    EXPECT_TRUE(second.Exchange(Bytes(1000, 3))) << server->Proc().Stdout();
    Connection refused(bobLocal);
    EXPECT_TRUE(refused.EndsWithoutData());
    EXPECT_TRUE(server->Proc().WaitStdout("the client's name is not in ClientsFile", 10000ms));
}

// A clients file that is malformed, or that the rest of the configuration
// can't serve, ends start-up with status 1 and a line naming the entry.
TEST_F(ClientsE2E, AMalformedFileEndsStartUpNamingTheEntry) {
    struct Case {
        const char* name;
        std::string clients;
        std::string settings;  // more configuration members
        std::string says;      // after "<clients file>: ", or the whole line when it starts with the config's path
    };
    const Case cases[] = {
        {"duplicate names", "- name: a\n  password: p\n- name: a\n  password: q\n", "",
         "client 2 \"a\": the name of client 1 again"},
        {"bad name", "- name: a/b\n  password: p\n", "", "client 1 \"a/b\": name must be 1 to 64"},
        {"bad target text", "- name: a\n  password: p\n  targets: [\"localhost:22\"]\n", "",
         "client 1 \"a\": targets entry \"localhost:22\" is no target text"},
        {"certificate without TLSCA", "- name: a\n  password: p\n- name: ci\n  certificate: true\n", "",
         "client 2 \"ci\": certificate: true needs TLSCA"},
        {"certificate without the server's own", "- name: ci\n  certificate: true\n",
         fmt::format(R"(, "TLSCA": "{}")", pki->CA()), "client 1 \"ci\": certificate: true needs TLSCert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string clients = dir.Write("clients.yaml", c.clients);
        const std::string config = dir.Write(
            "server.json", fmt::format(R"({{"ServerAddr": "127.0.0.1:{}", "Transport": "tls", "ClientsFile": "clients.yaml"{}}})",
                                       testsupport::FreePort(), c.settings));
        auto r = testsupport::RunProcess(VORL_TUNNEL_BIN, {"-m", "s", "-c", config}, {}, 30000ms);
        EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
        EXPECT_NE(r.out.find(clients + ": " + c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Listen on:"), std::string::npos) << r.out;
    }

    // The file needs the TLS link.
    testsupport::TempDir dir;
    dir.Write("clients.yaml", "- name: a\n  password: p\n");
    const std::string config =
        dir.Write("server.json", R"({"ServerAddr": "127.0.0.1:1", "ClientsFile": "clients.yaml"})");
    auto r = testsupport::RunProcess(VORL_TUNNEL_BIN, {"-m", "s", "-c", config}, {}, 30000ms);
    EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
    EXPECT_NE(r.out.find(config + ": ClientsFile: needs Transport \"tls\""), std::string::npos) << r.out;

    // A client's name follows the rule of the file's names.
    const std::string client = dir.Write(
        "client.json", R"({"ServerAddr": "127.0.0.1:1", "LocalAddr": "127.0.0.1:2", "RemoteAddr": "127.0.0.1:3",)"
                       R"( "Transport": "tls", "Password": "p", "ClientName": "a/b"})");
    r = testsupport::RunProcess(VORL_TUNNEL_BIN, {"-m", "c", "-c", client}, {}, 30000ms);
    EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
    EXPECT_NE(r.out.find(client + ": ClientName: must be 1 to 64"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tunnel
