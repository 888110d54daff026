/*
 * Checks the tunnel's metrics at three levels: counters set by hand and rendered as text, the HTTP
 * endpoint run on a thread inside the test, and the built binaries scraped from outside. Rendered
 * text goes through ParseMetrics, and samples are looked up by a key of name and labels, as in
 * name{label="value"}. Tests that need exact figures make a Metrics of their own. Those that use
 * ProcessMetrics() share its counters and the health state with the rest of the process, so they
 * compare before and after or check a lower bound, and must leave health as they found it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <optional>
#include <sys/resource.h>
#include <thread>

#include "listen.hpp"
#include "metrics.hpp"
#include "service.hpp"
#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"
#include "support/pool_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/scrape.hpp"
#include "utils.hpp"
#include "version.hpp"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using testsupport::ParseMetrics;

// Fills a Metrics local to the test, so exact values can be expected whatever other tests counted,
// then renders it and reads it back. The process figures at the end are the exception: they come
// from the running process even though this object is new, so they only get bounds.
TEST(Metrics, TextFormatParsesAndCarriesTheCounts) {
    Metrics m;
    // Open sessions go down as well as up: 3 - 1 must read 2 below.
    m.sessionsOpen.Add(3);
    m.sessionsOpen.Add(-1);
    m.streamsOpened.Add(7);
    m.targetDialFailures.Add();
    m.handshakeFailures[size_t(HandshakeFailure::authentication)].Add(2);
    m.serverDialFailures[size_t(DialFailure::refused)].Add(3);
    m.streamOpenFailures[size_t(OpenFailure::gaveUp)].Add(4);
    m.serversUnreachable = true;
    // One value for the first bucket, one for a middle bucket and one beyond the largest bound of
    // 10 s. Their sum in seconds is 0.0003 + 0.002 + 30 = 30.0023, which also shows that the units
    // are converted.
    m.keepaliveRtt.Observe(300us);
    m.keepaliveRtt.Observe(2ms);
    m.keepaliveRtt.Observe(30s);
    auto& svc = m.ServiceBytes("127.0.0.1:8701");
    // Asking again for the same service must give the same record. With two records the bytes of
    // one service would be split, and two samples with equal labels could be rendered.
    EXPECT_EQ(&svc, &m.ServiceBytes("127.0.0.1:8701"));
    svc.toTarget.Add(100);
    svc.fromTarget.Add(5000);
    // Quotes inside a label value have to be escaped in the text format. The key looked up below
    // holds them bare, so this covers the escaping in Render and its undoing in ParseMetrics
    // together.
    m.ServiceBytes("[::1]:\"odd\"").toTarget.Add(1);

    std::string error;
    auto samples = ParseMetrics(m.Render(), &error);
    ASSERT_TRUE(samples) << error << "\n" << m.Render();
    // A missing sample reads as -1, which no figure here can be. The checks for 0 below therefore
    // prove that a reason with no failures is still rendered, rather than left out.
    auto at = [&](const std::string& key) {
        auto it = samples->find(key);
        return it == samples->end() ? -1.0 : it->second;
    };
    EXPECT_EQ(at("vorl_tunnel_sessions_open{}"), 2);
    EXPECT_EQ(at("vorl_tunnel_streams_opened_total{}"), 7);
    EXPECT_EQ(at("vorl_tunnel_target_dial_failures_total{}"), 1);
    EXPECT_EQ(at(R"(vorl_tunnel_session_handshake_failures_total{reason="authentication"})"), 2);
    EXPECT_EQ(at(R"(vorl_tunnel_session_handshake_failures_total{reason="timeout"})"), 0);
    EXPECT_EQ(at(R"(vorl_tunnel_relayed_bytes_total{direction="to_target",service="127.0.0.1:8701"})"), 100);
    EXPECT_EQ(at(R"(vorl_tunnel_relayed_bytes_total{direction="from_target",service="127.0.0.1:8701"})"), 5000);
    EXPECT_EQ(at(R"(vorl_tunnel_relayed_bytes_total{direction="to_target",service="[::1]:"odd""})"), 1);
    // Cumulative buckets: 300 us falls in the first, 2 ms by 2.5 ms, 30 s only in +Inf.
    EXPECT_EQ(at(R"(vorl_tunnel_keepalive_rtt_seconds_bucket{le="0.0005"})"), 1);
    EXPECT_EQ(at(R"(vorl_tunnel_keepalive_rtt_seconds_bucket{le="0.0025"})"), 2);
    EXPECT_EQ(at(R"(vorl_tunnel_keepalive_rtt_seconds_bucket{le="10"})"), 2);
    EXPECT_EQ(at(R"(vorl_tunnel_keepalive_rtt_seconds_bucket{le="+Inf"})"), 3);
    EXPECT_EQ(at("vorl_tunnel_keepalive_rtt_seconds_count{}"), 3);
    // The sum is compared with a tolerance because it is a floating-point figure that has passed
    // through text.
    EXPECT_NEAR(at("vorl_tunnel_keepalive_rtt_seconds_sum{}"), 30.0023, 1e-6);
    EXPECT_EQ(at(R"(vorl_tunnel_server_dial_failures_total{reason="refused"})"), 3);
    EXPECT_EQ(at(R"(vorl_tunnel_server_dial_failures_total{reason="timeout"})"), 0);
    EXPECT_EQ(at(R"(vorl_tunnel_stream_open_failures_total{reason="gave_up"})"), 4);
    EXPECT_EQ(at(R"(vorl_tunnel_stream_open_failures_total{reason="open"})"), 0);
    EXPECT_EQ(at("vorl_tunnel_servers_unreachable{}"), 1);
    EXPECT_EQ(at(std::string(R"(vorl_tunnel_build_info{version=")") + Version + R"("})"), 1);
    EXPECT_GT(at("process_start_time_seconds{}"), 1.6e9);
    EXPECT_GT(at("process_resident_memory_bytes{}"), 1e6);
    EXPECT_GE(at("process_cpu_seconds_total{}"), 0);
    EXPECT_GE(at("process_open_fds{}"), 3);
    EXPECT_GE(at("process_max_fds{}"), at("process_open_fds{}"));
}

// The named clients' families appear once the server has clients, one
// sample per client (and direction), each name's record made once.
TEST(Metrics, NamedClientFamilies) {
    Metrics m;
    // A Metrics that was never asked for a client must not mention these families at all, not even
    // with a HELP or TYPE line, which is why the raw text is searched instead of the parsed
    // samples.
    EXPECT_EQ(m.Render().find("vorl_tunnel_client_"), std::string::npos);
    ClientFigures& office = m.Client("office");
    EXPECT_EQ(&office, &m.Client("office"));
    office.sessionsOpen.Add(2);
    office.streamsOpened.Add(5);
    office.bytes.toTarget.Add(10);
    office.bytes.fromTarget.Add(20);
    m.Client("build-runner").bytes.toTarget.Add(7);
    // 17 is what the two clients sent to their targets, 10 + 7, added to the server's total by
    // hand. The total is a counter of its own: if rendering added the clients' bytes to it as
    // well, the sample would read 34.
    m.ServerBytes().toTarget.Add(17);

    std::string error;
    auto samples = ParseMetrics(m.Render(), &error);
    ASSERT_TRUE(samples) << error << "\n" << m.Render();
    // Includes a figure that was never touched: build-runner has only relayed bytes, yet its open
    // sessions must be present as 0.
    const std::pair<std::string, double> want[] = {
        {R"(vorl_tunnel_client_sessions_open{client="office"})", 2},
        {R"(vorl_tunnel_client_sessions_open{client="build-runner"})", 0},
        {R"(vorl_tunnel_client_streams_opened_total{client="office"})", 5},
        {R"(vorl_tunnel_client_relayed_bytes_total{client="office",direction="to_target"})", 10},
        {R"(vorl_tunnel_client_relayed_bytes_total{client="office",direction="from_target"})", 20},
        {R"(vorl_tunnel_client_relayed_bytes_total{client="build-runner",direction="to_target"})", 7},
        {R"(vorl_tunnel_relayed_bytes_total{direction="to_target"})", 17},
    };
    for (const auto& [key, value] : want) {
        // Looked up before it is read, so that a missing sample is reported with the whole text
        // and does not surface as an exception from at().
        ASSERT_TRUE(samples->contains(key)) << key << "\n" << m.Render();
        EXPECT_EQ(samples->at(key), value) << key;
    }
}

// A name the clients file lacks is counted as its own reason, apart from a
// wrong key.
TEST(Metrics, HandshakeFailureOfAnUnknownNameHasItsOwnReason) {
    // Two different error codes, one of the link and one of the tunnel, lead to the same reason.
    // The other two make sure that a wrong key and a timeout keep reasons of their own.
    const struct {
        error_code ec;
        HandshakeFailure kind;
    } cases[] = {
        {vorl::Errc::unknownPskIdentity, HandshakeFailure::unknownName},
        {Errc::unknownClient, HandshakeFailure::unknownName},
        {vorl::Errc::notAuthenticated, HandshakeFailure::authentication},
        {vorl::Errc::handshakeTimeout, HandshakeFailure::timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ec.message());
        // CountHandshakeFailure adds to the process's counters, which other tests may have moved
        // already, so a copy of them is taken before each case and only the difference is judged.
        auto& counts = ProcessMetrics().handshakeFailures;
        std::array<uint64_t, handshakeFailureKinds> before{};
        for (size_t i = 0; i < handshakeFailureKinds; i++) before[i] = counts[i].Get();
        CountHandshakeFailure(c.ec);
        // Goes through the reasons that must stay still as well as the one that must move: a
        // failure counted under two reasons, or twice under one, is caught here.
        for (size_t i = 0; i < handshakeFailureKinds; i++) {
            EXPECT_EQ(counts[i].Get() - before[i], i == size_t(c.kind) ? 1u : 0u) << "reason " << i;
        }
    }
    auto samples = ParseMetrics(ProcessMetrics().Render());
    ASSERT_TRUE(samples);
    // Two of the cases above count as an unknown name. The bound is a lower one because the
    // counter belongs to the whole process.
    EXPECT_GE(samples->at(R"(vorl_tunnel_session_handshake_failures_total{reason="unknown_name"})"), 2);
}

// The check that every scrape in these tests passes refuses what a
// Prometheus server's lint refuses.
TEST(Metrics, TheExpositionCheckRefusesBadFamilies) {
    const struct {
        const char* name;
        const char* text;
    } bad[] = {
        {"a sample without TYPE", "# HELP a_total A.\na_total 1\n"},
        {"a family without HELP", "# TYPE a_total counter\na_total 1\n"},
        {"a counter not named _total", "# HELP a A.\n# TYPE a counter\na 1\n"},
        {"a family declared twice", "# HELP a A.\n# TYPE a gauge\na 1\n# HELP a A.\n# TYPE a gauge\n"},
        {"a malformed sample", "# HELP a A.\n# TYPE a gauge\na{x=1} 1\n"},
    };
    for (const auto& c : bad) EXPECT_FALSE(ParseMetrics(c.text)) << c.name;
    // The same kind of text without a flaw is accepted; otherwise a check that refused everything
    // would pass the loop above.
    EXPECT_TRUE(ParseMetrics("# HELP a_total A.\n# TYPE a_total counter\na_total 1\n"));
}

// How a misbehaving peer at a server address treats a dial.
enum class Peer { nobody, closes, speaksNonsense, mute };

// Accepts one connection and treats it as peer says; a mute or nonsense
// peer holds it until the client closes it.
asio::awaitable<void> misbehave(asio::ip::tcp::acceptor& acceptor, Peer peer) {
    // Errors come back as values, so an acceptor closed under the wait ends this coroutine
    // quietly. Returning destroys the socket, and that is how the closing peer hangs up.
    auto [ec, socket] = co_await acceptor.async_accept(vorl::asTuple);
    if (ec || peer == Peer::closes) co_return;
    if (peer == Peer::speaksNonsense) {
        const std::array<uint8_t, 12> noHeader = {0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f,
                                                  0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f};
        co_await asio::async_write(socket, asio::buffer(noHeader), vorl::asTuple);
    }
    // Reading keeps the coroutine, and with it the socket it owns, alive until the client hangs
    // up. For the mute peer this means the dial sees an open connection with no answer and has to
    // run into its own timeout. The count puts an end to the loop should a client keep sending.
    std::array<char, 256> sink;
    for (int reads = 0; reads < 1000; reads++) {
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(sink), vorl::asTuple);
        if (rec) break;
    }
}

// A pool that counts into the process's metrics dials peers that fail it in
// each way: each failure is counted once under its reason, and the process
// is unhealthy from then until a dial makes a session.
TEST(ServerDials, EachFailureIsCountedByItsReasonAndHealthFollowsTheLastDial) {
    const struct {
        const char* name;
        Peer peer;
        DialFailure reason;
    } cases[] = {
        {"nothing listens", Peer::nobody, DialFailure::refused},
        {"the peer closes at once", Peer::closes, DialFailure::closed},
        {"the peer speaks no tunnel protocol", Peer::speaksNonsense, DialFailure::closed},
        {"the peer never answers", Peer::mute, DialFailure::timeout},
    };
    vorl::test::Loop loop;
    Workers workers(1);
    auto cfg = vorl::test::TestConfig(std::make_shared<vorl::test::CaptureLog>());
    // Ties the sessions' events to ProcessMetrics(); the counts and the health checked below reach
    // it through this observer.
    cfg->Observer = MetricsObserver();
    Metrics& m = ProcessMetrics();
    // The flag is process-wide, so it is cleared before the starting state is checked. No later
    // line clears it by hand: it has to become true through the first failed dial and false again
    // through the dial that succeeds.
    m.serversUnreachable = false;
    ASSERT_TRUE(Healthy());
    vorl::ExecutorChooser onWorker = [&workers] { return asio::any_io_executor(workers.Next().get_executor()); };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Port 0 lets the kernel choose a free port. For the case where nothing listens the port
        // is read first and the acceptor closed after, which leaves an address that refuses
        // connections.
        asio::ip::tcp::acceptor acceptor(loop.io, {asio::ip::make_address("127.0.0.1"), 0});
        const std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
        if (c.peer == Peer::nobody) acceptor.close();
        else asio::co_spawn(loop.io, misbehave(acceptor, c.peer), asio::detached);

        std::array<uint64_t, dialFailureKinds> before;
        for (size_t i = 0; i < dialFailureKinds; i++) before[i] = m.serverDialFailures[i].Get();
        auto made = loop.Run(vorl::NewPool({addr}, cfg, 1, onWorker));
        ASSERT_TRUE(made);
        // NewPool succeeds even with nobody listening, because the dial is left to OpenStream. The
        // timeout must therefore be set between the two; 500 ms keeps the mute peer's case short.
        vorl::PoolTestAccess::SetDialTimeout(**made, 500ms);
        auto opened = loop.Run((*made)->OpenStream());
        ASSERT_FALSE(opened);
        // One failed open must show as exactly one dial failure: 1 more under the expected reason
        // and 0 more under the others. A second dial for the same open would make it 2.
        for (size_t i = 0; i < dialFailureKinds; i++) {
            EXPECT_EQ(m.serverDialFailures[i].Get() - before[i], i == size_t(c.reason) ? 1u : 0u)
                << "reason " << i << ", the dial failed with: " << vorl::ErrorText(opened.error());
        }
        EXPECT_TRUE(m.serversUnreachable);
        EXPECT_FALSE(Healthy());
        acceptor.close();
        // Gives misbehave time to see the client's close and finish before the next case. It was
        // handed this round's acceptor by reference, and that acceptor is destroyed at the end of
        // the round.
        loop.Settle();
    }

    vorl::test::PoolServer server;
    auto made = loop.Run(vorl::NewPool({server.Addr()}, cfg, 1, onWorker));
    ASSERT_TRUE(made);
    auto opened = loop.Run((*made)->OpenStream());
    ASSERT_TRUE(opened) << vorl::ErrorText(opened.error());
    EXPECT_FALSE(m.serversUnreachable);
    EXPECT_TRUE(Healthy());
    // The session's tasks end before the workers do.
    auto session = vorl::PoolTestAccess::Slot(**made, 0);
    // Takes the session apart from the outside in: the stream is closed, then its handle is
    // dropped by overwriting the result with an error, then the pool is closed and dropped the
    // same way. What still holds the session after that is its own tasks, so a use count of 1, the
    // local handle alone, shows that they have ended.
    loop.Run(vorl::test::CloseAll({*opened}));
    opened = boost::system::result<std::shared_ptr<vorl::Stream>>(vorl::Errc::streamClosed);
    (*made)->Close();
    made = vorl::Errc::noServers;
    EXPECT_TRUE(loop.RunUntil([&] { return session.use_count() == 1; }, 10s));
}

TEST(Metrics, ServerBytesAreUnlabelled) {
    Metrics m;
    m.ServerBytes().toTarget.Add(42);
    auto samples = ParseMetrics(m.Render());
    ASSERT_TRUE(samples);
    // Indexing creates a missing sample as 0, so a total rendered under other labels fails the
    // comparison with 42.
    EXPECT_EQ((*samples)[R"(vorl_tunnel_relayed_bytes_total{direction="to_target"})"], 42);
}

TEST(MetricsEndpoint, ServesMetricsHealthAndNothingElse) {
    asio::io_context io;
    auto listening = Listen(io.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(listening) << listening.error().Text();
    const uint16_t port = listening->local_endpoint().port();
    asio::co_spawn(io, ServeMetrics(std::move(*listening)), asio::detached);
    // Keeps run() from returning when the endpoint has nothing to do. It also means that run()
    // never ends by itself, hence the stop() before the join at the end.
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });

    // Added to the process's counters, because those are what the endpoint serves; they may hold
    // more from other tests, so 5 is a lower bound.
    ProcessMetrics().streamsOpened.Add(5);
    auto metrics = testsupport::HttpGet(port, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_NE(metrics->headers.find("text/plain; version=0.0.4"), std::string::npos) << metrics->headers;
    auto samples = ParseMetrics(metrics->body);
    ASSERT_TRUE(samples);
    EXPECT_GE((*samples)["vorl_tunnel_streams_opened_total{}"], 5);

    // Unhealthy until every expected listener is up.
    ExpectListeners(1);
    // Both replies are fetched before either is checked. An ASSERT between them could end the test
    // with one expected listener never reported up, and the process would then stay unhealthy for
    // the tests that follow.
    auto down = testsupport::HttpGet(port, "/healthz");
    ListenerUp();
    auto up = testsupport::HttpGet(port, "/healthz");
    ASSERT_TRUE(down && up);
    EXPECT_EQ(down->status, 503);
    EXPECT_EQ(up->status, 200);

    auto missing = testsupport::HttpGet(port, "/other");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    io.stop();
    runner.join();
}

// The endpoint on a loopback port, served by a thread of its own.
class ServedEndpoint : public ::testing::Test {
protected:
    asio::io_context io;
    uint16_t port = 0;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread runner;

    void SetUp() override {
        auto listening = Listen(io.get_executor(), "127.0.0.1:0");
        ASSERT_TRUE(listening) << listening.error().Text();
        port = listening->local_endpoint().port();
        asio::co_spawn(io, ServeMetrics(std::move(*listening)), asio::detached);
        // The guard exists before the thread starts, so run() can't find itself out of work and
        // return early.
        work.emplace(io.get_executor());
        runner = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        io.stop();
        // TearDown also runs when SetUp failed to listen. No thread was started then, and joining
        // one that is not joinable would throw.
        if (runner.joinable()) runner.join();
    }
};

// Requests that can't be served are answered with the status that says why,
// and the connection closes after it.
TEST_F(ServedEndpoint, BadRequestsGetTheirStatus) {
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // Ends with the blank line that closes the header fields, so whatever a case appends after it
    // is the request's body.
    const std::string end = "Connection: close\r\n\r\n";
    // The pairs show which check wins. A POST with a 5-byte body is refused for its method, 405,
    // but one that announces 100000000 bytes gets 413, although none of them is sent: the
    // announced length alone must decide. A GET is allowed as a method, so a body of 10 bytes, or
    // a single chunk of one byte, is what earns it 413.
    const Case cases[] = {
        {"a good one", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + end, 200},
        {"no request line", "HELLO\r\n\r\n", 400},
        {"an unknown version", "GET /metrics HTTP/7.1\r\n" + end, 400},
        {"a field without a colon", "GET /metrics HTTP/1.1\r\nNo colon here\r\n" + end, 400},
        {"a content length that is no number", "GET /metrics HTTP/1.1\r\nContent-Length: x\r\n" + end, 400},
        {"a method other than GET or HEAD", "DELETE /metrics HTTP/1.1\r\n" + end, 405},
        {"a POST with a body", "POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n" + end + "hello", 405},
        {"a GET with a body", "GET /metrics HTTP/1.1\r\nContent-Length: 10\r\n" + end + "0123456789", 413},
        {"a GET with a chunked body", "GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + end + "1\r\na\r\n0\r\n\r\n",
         413},
        {"a body too large to take", "POST /metrics HTTP/1.1\r\nContent-Length: 100000000\r\n" + end, 413},
        {"header fields too large", "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(16 * 1024, 'a') + "\r\n" + end,
         431},
    };
    for (const auto& c : cases) {
        auto reply = testsupport::HttpExchange(port, c.request);
        // Without a reply there is no status to read. The case is recorded as failed and the rest
        // still run.
        if (!reply) {
            ADD_FAILURE() << c.name << ": closed without an answer, want " << c.status;
            continue;
        }
        EXPECT_EQ(reply->status, c.status) << c.name << "\n" << reply->headers;
    }
}

}  // namespace
}  // namespace tunnel

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Sends bytes from a local connection through the client process and the server process to an echo
// target and back, then compares the figures of both processes with what was sent. The client
// labels its bytes with the address it listens on for that service; the server's totals carry the
// direction alone.
TEST(MetricsE2E, CountersMatchATransferThroughTheBinaries) {
    Target echo(Target::Kind::echo);
    const uint16_t serverPort = FreePort(), serverMetrics = FreePort(), local = FreePort(), clientMetrics = FreePort();
    TunnelProcess server("s", ServerJson(serverPort, fmt::format(R"(, "MetricsAddr": "127.0.0.1:{}")", serverMetrics)));
    ASSERT_TRUE(server.Started()) << server.Proc().Stdout();
    const std::string service = "127.0.0.1:" + std::to_string(local);
    TunnelProcess client("c", ClientJson(serverPort, {{local, echo.Addr()}},
                                         fmt::format(R"(, "PoolSize": 1, "MetricsAddr": "127.0.0.1:{}")", clientMetrics)));
    ASSERT_TRUE(client.Started()) << client.Proc().Stdout();

    // One connection, held open while the counters are read.
    asio::io_context io;
    asio::ip::tcp::socket app(io);
    app.connect({asio::ip::make_address("127.0.0.1"), local});
    // The echo sends back what it gets, so both directions must count 300000 bytes. The message is
    // written whole before any of the echo is read: what comes back meanwhile has to wait in
    // buffers on the way, so a much larger size could leave both sides stuck.
    const std::string sent(300000, 'x');
    asio::write(app, asio::buffer(sent));
    std::string back(sent.size(), '\0');
    asio::read(app, asio::buffer(back));
    ASSERT_EQ(back, sent);

    const std::string to = R"(vorl_tunnel_relayed_bytes_total{direction="to_target",service=")" + service + R"("})";
    const std::string from = R"(vorl_tunnel_relayed_bytes_total{direction="from_target",service=")" + service + R"("})";
    // The counters live in other processes and may be updated a moment after the bytes arrive
    // here, so the scrape is given the value to wait for instead of being taken once.
    EXPECT_EQ(ScrapeUntil(clientMetrics, to, double(sent.size())), double(sent.size()));
    EXPECT_EQ(ScrapeUntil(clientMetrics, from, double(sent.size())), double(sent.size()));
    EXPECT_EQ(ScrapeUntil(clientMetrics, "vorl_tunnel_streams_open{}", 1), 1);
    EXPECT_EQ(ScrapeUntil(clientMetrics, "vorl_tunnel_streams_opened_total{}", 1), 1);
    EXPECT_EQ(ScrapeUntil(clientMetrics, "vorl_tunnel_sessions_open{}", 1), 1);
    EXPECT_EQ(ScrapeUntil(serverMetrics, R"(vorl_tunnel_relayed_bytes_total{direction="to_target"})", double(sent.size())),
              double(sent.size()));
    EXPECT_EQ(ScrapeUntil(serverMetrics, R"(vorl_tunnel_relayed_bytes_total{direction="from_target"})",
                          double(sent.size())),
              double(sent.size()));
    EXPECT_EQ(ScrapeUntil(serverMetrics, "vorl_tunnel_streams_open{}", 1), 1);
    EXPECT_EQ(ScrapeUntil(serverMetrics, "vorl_tunnel_sessions_open{}", 1), 1);
    auto health = HttpGet(serverMetrics, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    // The end of the local connection has to travel through both processes: the stream gauges of
    // client and server alike fall back to 0.
    app.close();
    EXPECT_EQ(ScrapeUntil(clientMetrics, "vorl_tunnel_streams_open{}", 0), 0);
    EXPECT_EQ(ScrapeUntil(serverMetrics, "vorl_tunnel_streams_open{}", 0), 0);
}

// 1100 slow connections to a server's metrics endpoint, at a limit of 1024
// descriptors: the endpoint holds few of them, and every connection through
// the tunnel is served meanwhile.
TEST(MetricsE2E, SlowConnectionsBeyondTheCapLeaveTheTunnelServing) {
    Target echo(Target::Kind::echo);
    const uint16_t serverPort = FreePort(), metrics = FreePort(), local = FreePort();
    TempDir dir;
    const std::string cfg =
        dir.Write("server.json", ServerJson(serverPort, fmt::format(R"(, "MetricsAddr": "127.0.0.1:{}")", metrics)));
    // The shell lowers the descriptor limit for itself and is then replaced by the server through
    // exec. The process id stays the same, so server.Pid() below counts the sockets of the server
    // and not those of a shell.
    Process server("/bin/sh", {"-c", fmt::format("ulimit -n 1024 && exec {} -m s -c {}", VORL_TUNNEL_BIN, cfg)});
    ASSERT_TRUE(server.WaitStdout("Listen on:", 10000ms)) << server.Stdout() << server.Stderr();
    TunnelProcess client("c", ClientJson(serverPort, {{local, echo.Addr()}}, R"(, "PoolSize": 1)"));
    ASSERT_TRUE(client.Started()) << client.Proc().Stdout();

    vorl::test::Loop loop;
    // Runs count echo transfers at once and returns how many came back complete and unchanged. The
    // results are sized before the first coroutine starts, since each one keeps a reference to its
    // element and a growing vector would move them.
    auto transfer = [&](size_t count) {
        std::vector<Transfer> done(count);
        for (size_t i = 0; i < count; i++) {
            asio::co_spawn(loop.io, EchoTransfer(local, vorl::test::RandomBytes(10000, uint32_t(i)), done[i]),
                           asio::detached);
        }
        auto allDone = [&] { return std::all_of(done.begin(), done.end(), [](auto& t) { return t.done; }); };
        EXPECT_TRUE(loop.RunUntil(allDone, 30s));
        return size_t(std::count_if(done.begin(), done.end(), [](auto& t) { return t.complete && t.intact; }));
    };
    // The client's session is made before the flood: what follows needs only
    // the server's dials to the target.
    ASSERT_EQ(transfer(1), 1u);

    // Holds the sockets open until the end of the test, so the last transfers run while the flood
    // is still on.
    std::vector<asio::ip::tcp::socket> slow;
    constexpr size_t slowCount = 1100;
    for (size_t i = 0; i < slowCount; i++) {
        asio::ip::tcp::socket s(loop.io);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), metrics}, ec);
        if (ec) continue;
        // A request that never ends; the write fails quietly on a connection already closed.
        asio::write(s, asio::buffer(std::string_view("GET /metrics HTTP/1.1\r\n")), ec);
        slow.push_back(std::move(s));
    }
    // Needed before slow.back() is used, and it makes sure that the flood really exceeds the limit
    // of 1024 descriptors.
    ASSERT_EQ(slow.size(), slowCount);
    // Every slow connection has been taken once the server has closed the last
    // one, beyond the cap, or its descriptors are nearly all spent.
    bool lastEnded = false;
    // Kept in a variable because the coroutine reaches its captures through the lambda after it
    // resumes; a temporary would be gone by then. Taking the error as a value lets a reset count
    // as an end too.
    auto watchLast = [&]() -> asio::awaitable<void> {
        char byte;
        co_await slow.back().async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        lastEnded = true;
    };
    asio::co_spawn(loop.io, watchLast(), asio::detached);
    // Two ways out. With the cap at work the last connection is closed and the count stays under
    // 200. Without it the server would go on accepting, and the wait ends at 900 sockets instead
    // of running out its 20 s; the next check then fails.
    EXPECT_TRUE(loop.RunUntil([&] { return lastEnded || OpenSockets(server.Pid()) >= 900; }, 20s));
    EXPECT_LT(OpenSockets(server.Pid()), 200) << "descriptors of the server while the slow connections are held";

    constexpr size_t transfers = 20;
    // These transfers share the session made before the flood, but each needs a new connection
    // from the server to the target, which fails if the server has no descriptors left.
    EXPECT_EQ(transfer(transfers), transfers) << server.Stdout().substr(0, 2000);
}

// A client whose server is not there yet: healthy until a dial fails, then
// unhealthy with every failed dial and open counted, and healthy again from
// the first connection that reaches the server once it is up.
TEST(MetricsE2E, AClientIsUnhealthyFromAFailedDialUntilADialMakesASession) {
    Target echo(Target::Kind::echo);
    const uint16_t serverPort = FreePort(), local = FreePort(), metrics = FreePort();
    TunnelProcess client("c", ClientJson(serverPort, {{local, echo.Addr()}},
                                         fmt::format(R"(, "PoolSize": 1, "MetricsAddr": "127.0.0.1:{}")", metrics)));
    ASSERT_TRUE(client.Started()) << client.Proc().Stdout();
    // No reply reads as 0, which differs from any HTTP status, so a dead endpoint is not mistaken
    // for an unhealthy one.
    auto health = [&] {
        auto reply = HttpGet(metrics, "/healthz");
        return reply ? reply->status : 0;
    };
    EXPECT_EQ(health(), 200) << "before any dial";

    asio::io_context io;
    constexpr int attempts = 3;
    // The connect itself succeeds, because the client process listens whether or not it has a
    // server; the failure shows as the close that ends the read. Waiting for it makes the attempts
    // follow one another, so three connections give three refused dials and three failed opens.
    for (int i = 0; i < attempts; i++) {
        asio::ip::tcp::socket app(io);
        app.connect({asio::ip::make_address("127.0.0.1"), local});
        char byte;
        boost::system::error_code ec;
        app.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec) << "a connection without a server is closed";
    }
    const std::string refused = R"(vorl_tunnel_server_dial_failures_total{reason="refused"})";
    EXPECT_EQ(ScrapeUntil(metrics, refused, attempts), attempts);
    EXPECT_EQ(ScrapeUntil(metrics, R"(vorl_tunnel_stream_open_failures_total{reason="open"})", attempts), attempts);
    EXPECT_EQ(ScrapeUntil(metrics, "vorl_tunnel_servers_unreachable{}", 1), 1);
    EXPECT_EQ(health(), 503);

    TunnelProcess server("s", ServerJson(serverPort));
    ASSERT_TRUE(server.Started()) << server.Proc().Stdout();
    // A server that is up changes nothing by itself: health follows the last dial, and the client
    // dials when a connection needs it.
    EXPECT_EQ(health(), 503) << "the client has not dialled since";
    asio::ip::tcp::socket app(io);
    app.connect({asio::ip::make_address("127.0.0.1"), local});
    const std::string sent = "through at last";
    asio::write(app, asio::buffer(sent));
    std::string back(sent.size(), '\0');
    asio::read(app, asio::buffer(back));
    EXPECT_EQ(back, sent);
    // The echo has come back, so the dial has already made its session and one request is enough.
    // The failures counted earlier stay at 3, as a counter does not go back on success.
    EXPECT_EQ(health(), 200);
    EXPECT_EQ(Scrape(metrics, "vorl_tunnel_servers_unreachable{}"), 0);
    EXPECT_EQ(Scrape(metrics, refused), attempts);
}

// The start time is the process's own, seconds before the first scrape; the
// other process figures are this process's too.
TEST(MetricsE2E, ProcessFiguresDescribeTheProcess) {
    const uint16_t serverPort = FreePort(), metrics = FreePort();
    const auto now = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
    // Brackets the start between two clock readings of the test. Say launch is at 100.0, listening
    // at 100.2 and the scrape at 102.2: the reported start must lie between 98.5 and 100.21, and
    // below 100.7. A time taken at the first scrape, about 102.2, fails both upper bounds.
    const double launched = now();
    TunnelProcess server("s", ServerJson(serverPort, fmt::format(R"(, "MetricsAddr": "127.0.0.1:{}")", metrics)));
    ASSERT_TRUE(server.Started()) << server.Proc().Stdout();
    const double listening = now();
    std::this_thread::sleep_for(2s);  // the time between start and first scrape is what is tested
    const double scraped = now();
    auto reply = HttpGet(metrics, "/metrics");
    ASSERT_TRUE(reply && reply->status == 200);
    std::string error;
    auto samples = ParseMetrics(reply->body, &error);
    ASSERT_TRUE(samples) << error << "\n" << reply->body;
    auto at = [&](const std::string& key) { return samples->contains(key) ? samples->at(key) : -1.0; };

    // The kernel keeps the boot time in whole seconds.
    const double start = at("process_start_time_seconds{}");
    // The start is worked out from a boot time without its fraction of a second, so it may come
    // out up to a second early; 1.5 s leaves room for that.
    EXPECT_GE(start, launched - 1.5);
    EXPECT_LE(start, listening + 0.01);
    EXPECT_LT(start, scraped - 1.5);

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(at("process_max_fds{}"), double(limit.rlim_cur)) << "the child inherits this process's limit";
    const double fds = at("process_open_fds{}");
    EXPECT_GE(fds, 5) << "standard descriptors, two listeners and the scrape's connection";
    EXPECT_LT(fds, 100);
    EXPECT_GT(at("process_resident_memory_bytes{}"), 1e6);
    EXPECT_GE(at("process_cpu_seconds_total{}"), 0);
    EXPECT_EQ(at(std::string(R"(vorl_tunnel_build_info{version=")") + tunnel::Version + R"("})"), 1);
}

TEST(MetricsE2E, AnAddressInUseEndsStartUp) {
    asio::io_context io;
    // Binds and listens on a port the kernel chose and holds it for the whole test, so the metrics
    // address is certain to be in use. The tunnel's own address asks for port 0 and can't collide,
    // which leaves the metrics endpoint as the cause of the failure.
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    TempDir dir;
    auto r = RunProcess(VORL_TUNNEL_BIN, {"-m", "s", "-c",
                                          dir.Write("c.json", R"({"ServerAddr": "127.0.0.1:0", "MetricsAddr": ")" +
                                                                  addr + R"("})")});
    EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
    EXPECT_NE(r.out.find("Metrics endpoint: listen tcp " + addr + ": address already in use"), std::string::npos)
        << r.out;
    // The process must give up before it announces its tunnel listener: nobody waiting for that
    // line should take it for a running server.
    EXPECT_EQ(r.out.find("Listen on:"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace testsupport
