// Half-closed connections and resets through the client and server binaries.
// Each case runs once against its target directly and once through the
// tunnel; the application and the target must see the same in both runs.
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "protocol.hpp"
#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"

namespace vorl::test {
namespace {

using testsupport::FdCount;
using testsupport::Target;
using testsupport::TunnelProcess;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::byte>;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// How a side's reading ended; none when it stopped reading by itself.
enum class End { none, eof, reset, other };

std::ostream& operator<<(std::ostream& os, End e) {
    const char* names[] = {"none", "end of input", "reset", "other error"};
    return os << names[int(e)];
}

End EndOf(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return End::eof;
    if (ec == asio::error::connection_reset) return End::reset;
    return End::other;
}

// What one side saw: every byte it read, and how its reading ended.
struct Saw {
    Bytes got;
    End end = End::none;
};

asio::awaitable<Saw> ReadToEnd(tcp::socket& s) {
    auto r = co_await testsupport::ReadToEnd(s);
    co_return Saw{std::move(r.got), EndOf(r.end)};
}

asio::awaitable<Bytes> ReadExactly(tcp::socket& s, size_t n) {
    Bytes got(n);
    auto [ec, m] = co_await asio::async_read(s, asio::buffer(got), useTuple);
    got.resize(m);
    co_return got;
}

asio::awaitable<void> WriteAll(tcp::socket& s, const Bytes& data) {
    co_await asio::async_write(s, asio::buffer(data), useTuple);
}

void ShutdownSend(tcp::socket& s) {
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
}

// Closes without lingering: the peer gets a reset.
void Reset(tcp::socket& s) {
    boost::system::error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
}

using Side = std::function<asio::awaitable<Saw>(tcp::socket&)>;

constexpr size_t anyBytes = SIZE_MAX;

struct Case {
    std::string name;
    Side app;     // the application's part, on a connection it made
    Side target;  // the target's part, on the connection it accepted
    // What each side sees on a direct connection. Bytes before a reset may be
    // cut anywhere (anyBytes): then only how the reading ended is compared.
    size_t appBytes;
    End appEnd;
    size_t targetBytes;
    End targetEnd;
};

const Bytes& Request() {
    static const Bytes b = RandomBytes(1000, 1);
    return b;
}

// The application sends a request and ends its sending side, then reads the
// reply to its end; the target answers after the whole request, or only after
// the end of the application's input.
Case RequestThenReply(std::string name, size_t replySize, bool replyAfterEnd) {
    auto reply = std::make_shared<Bytes>(RandomBytes(replySize, uint32_t(replySize)));
    Side app = [](tcp::socket& s) -> asio::awaitable<Saw> {
        co_await WriteAll(s, Request());
        ShutdownSend(s);
        co_return co_await ReadToEnd(s);
    };
    Side target = [reply, replyAfterEnd](tcp::socket& s) -> asio::awaitable<Saw> {
        Saw saw;
        if (replyAfterEnd) {
            saw = co_await ReadToEnd(s);
            co_await WriteAll(s, *reply);
        } else {
            Bytes request = co_await ReadExactly(s, Request().size());
            co_await WriteAll(s, *reply);
            saw = co_await ReadToEnd(s);
            saw.got.insert(saw.got.begin(), request.begin(), request.end());
        }
        co_return saw;
    };
    return {std::move(name), app, target, replySize, End::eof, Request().size(), End::eof};
}

std::vector<Case> Cases() {
    std::vector<Case> cases = {
        RequestThenReply("request, end of sending, reply of 1 byte", 1, false),
        RequestThenReply("request, end of sending, reply of 100 KB", 100 * 1024, false),
        RequestThenReply("request, end of sending, reply of 4 MB", 4 << 20, false),
        RequestThenReply("long reply that starts only after the end of sending", 8 << 20, true),
    };

    // The target sends a greeting, ends its sending side and reads on.
    const size_t greeting = 64 * 1024, upload = 1 << 20;
    cases.push_back({"target ends its sending first and still reads",
                     [=](tcp::socket& s) -> asio::awaitable<Saw> {
                         Saw saw = co_await ReadToEnd(s);
                         co_await WriteAll(s, RandomBytes(upload, 2));
                         ShutdownSend(s);
                         co_return saw;
                     },
                     [=](tcp::socket& s) -> asio::awaitable<Saw> {
                         co_await WriteAll(s, RandomBytes(greeting, 3));
                         ShutdownSend(s);
                         co_return co_await ReadToEnd(s);
                     },
                     greeting, End::eof, upload, End::eof});

    // The target resets in the middle of its reply.
    cases.push_back({"target resets mid-reply",
                     [](tcp::socket& s) -> asio::awaitable<Saw> {
                         co_await WriteAll(s, Request());
                         co_return co_await ReadToEnd(s);
                     },
                     [](tcp::socket& s) -> asio::awaitable<Saw> {
                         Saw saw;
                         saw.got = co_await ReadExactly(s, Request().size());
                         co_await WriteAll(s, RandomBytes(1 << 20, 4));
                         Reset(s);
                         co_return saw;
                     },
                     anyBytes, End::reset, Request().size(), End::none});

    // The application resets once the target has answered (so the target is
    // reached through the tunnel before the reset).
    cases.push_back({"application resets mid-request",
                     [](tcp::socket& s) -> asio::awaitable<Saw> {
                         Saw saw;
                         saw.got = co_await ReadExactly(s, 1);
                         co_await WriteAll(s, RandomBytes(100 * 1024, 5));
                         Reset(s);
                         co_return saw;
                     },
                     [](tcp::socket& s) -> asio::awaitable<Saw> {
                         const Bytes ready(1, std::byte{'r'});
                         co_await WriteAll(s, ready);
                         co_return co_await ReadToEnd(s);
                     },
                     1, End::none, anyBytes, End::reset});
    return cases;
}

// What the targets saw, by target and connection (0: direct, 1: tunnelled).
class Seen {
public:
    void Put(size_t target, size_t conn, Saw saw) {
        std::lock_guard lock(mu_);
        saw_[{target, conn}] = std::move(saw);
    }
    std::optional<Saw> Get(size_t target, size_t conn) const {
        std::lock_guard lock(mu_);
        auto it = saw_.find({target, conn});
        if (it == saw_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex mu_;
    std::map<std::pair<size_t, size_t>, Saw> saw_;
};

std::string ServerConfig(uint16_t port, const std::string& cipher, const std::string& extra) {
    return testsupport::ServerJson(port, fmt::format(R"(, "Cipher": "{}", "Password": "pw"{})", cipher, extra));
}

std::string ClientConfig(uint16_t serverPort, const std::vector<testsupport::ServiceEntry>& services,
                         const std::string& cipher, const std::string& extra) {
    return testsupport::ClientJson(serverPort, services,
                                   fmt::format(R"(, "Cipher": "{}", "Password": "pw", "PoolSize": 1{})", cipher, extra));
}

class TunnelE2E : public ::testing::Test {
protected:
    Loop loop;
    uint16_t serverPort = testsupport::FreePort();

    // Runs a side on a new connection to port.
    Saw RunApp(const Side& app, uint16_t port) {
        return loop.Run([](Side app, uint16_t port) -> asio::awaitable<Saw> {
            tcp::socket s(co_await asio::this_coro::executor);
            auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, useTuple);
            if (ec) co_return Saw{{}, End::other};
            co_return co_await app(s);
        }(app, port), 120s);
    }
};

class HalfCloseE2E : public TunnelE2E, public ::testing::WithParamInterface<std::string> {};

TEST_P(HalfCloseE2E, EndsAndResetsPassThroughAsOnADirectConnection) {
    const auto cases = Cases();
    Seen seen;
    std::vector<std::unique_ptr<Target>> targets;
    std::vector<testsupport::ServiceEntry> services;
    for (size_t i = 0; i < cases.size(); i++) {
        targets.push_back(std::make_unique<Target>([&seen, &cases, i](tcp::socket s, size_t conn) -> asio::awaitable<void> {
            seen.Put(i, conn, co_await cases[i].target(s));
        }));
        services.push_back({testsupport::FreePort(), targets.back()->Addr()});
    }
    TunnelProcess server("s", ServerConfig(serverPort, GetParam(), ""));
    ASSERT_TRUE(server.Started());
    TunnelProcess client("c", ClientConfig(serverPort, services, GetParam(), ""));
    // The services start in no fixed order: wait for each.
    for (const auto& service : services) {
        ASSERT_TRUE(client.Proc().WaitStdout(fmt::format("Listen on: 127.0.0.1:{} ", service.local), 10000ms));
    }

    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Saw direct = RunApp(c.app, targets[i]->Port());
        ASSERT_TRUE(loop.RunUntil([&] { return seen.Get(i, 0).has_value(); }, 60s));
        Saw directTarget = *seen.Get(i, 0);
        // On a direct connection each side sees what the case describes.
        EXPECT_EQ(direct.end, c.appEnd);
        EXPECT_EQ(directTarget.end, c.targetEnd);
        if (c.appBytes != anyBytes) {
            EXPECT_EQ(direct.got.size(), c.appBytes);
        }
        if (c.targetBytes != anyBytes) {
            EXPECT_EQ(directTarget.got.size(), c.targetBytes);
        }

        Saw tunnelled = RunApp(c.app, services[i].local);
        ASSERT_TRUE(loop.RunUntil([&] { return seen.Get(i, 1).has_value(); }, 60s))
            << "the target's side did not end\n" << client.Proc().Stdout() << server.Proc().Stdout();
        Saw tunnelledTarget = *seen.Get(i, 1);
        EXPECT_EQ(tunnelled.end, direct.end) << "at the application";
        EXPECT_EQ(tunnelledTarget.end, directTarget.end) << "at the target";
        if (c.appBytes != anyBytes) {
            EXPECT_TRUE(tunnelled.got == direct.got)
                << "the application read " << tunnelled.got.size() << " bytes, directly " << direct.got.size();
        }
        if (c.targetBytes != anyBytes) {
            EXPECT_TRUE(tunnelledTarget.got == directTarget.got)
                << "the target read " << tunnelledTarget.got.size() << " bytes, directly " << directTarget.got.size();
        }
    }
}

// A half-closed connection whose open direction stays idle is cut by the
// bound: the application and the target see a reset, and both processes give
// back the connection's descriptors.
TEST_P(HalfCloseE2E, IdleBoundEndsAHalfClosedConnection) {
    std::atomic<bool> targetReset = false;
    Target target([&](tcp::socket s, size_t) -> asio::awaitable<void> {
        Saw saw = co_await ReadToEnd(s);  // the request and its end; then nothing
        if (saw.end == End::eof) targetReset = co_await testsupport::ResetAfterEnd(s);
    });
    const std::string bound = R"(, "HalfCloseTimeout": 1)";
    TunnelProcess server("s", ServerConfig(serverPort, GetParam(), bound));
    ASSERT_TRUE(server.Started());
    uint16_t local = testsupport::FreePort();
    TunnelProcess client("c", ClientConfig(serverPort, {{local, target.Addr()}}, GetParam(), bound));
    ASSERT_TRUE(client.Started());
    // A first connection dials the client's session; count descriptors after it.
    Saw warmUp = RunApp([](tcp::socket& s) -> asio::awaitable<Saw> {
        ShutdownSend(s);
        co_return co_await ReadToEnd(s);
    }, local);
    ASSERT_EQ(warmUp.end, End::reset);
    ASSERT_TRUE(loop.RunUntil([&] { return targetReset.load(); }, 30s));
    targetReset = false;
    const int clientFds = FdCount(client.Proc().Pid()), serverFds = FdCount(server.Proc().Pid());

    Saw app = RunApp([](tcp::socket& s) -> asio::awaitable<Saw> {
        co_await WriteAll(s, Request());
        ShutdownSend(s);
        co_return co_await ReadToEnd(s);
    }, local);
    EXPECT_EQ(app.end, End::reset) << "the application must not take the cut for a complete reply";
    EXPECT_TRUE(loop.RunUntil([&] { return targetReset.load(); }, 30s)) << "the target's connection was not reset";
    EXPECT_TRUE(loop.RunUntil([&] {
        return FdCount(client.Proc().Pid()) <= clientFds && FdCount(server.Proc().Pid()) <= serverFds;
    }, 30s)) << "client " << FdCount(client.Proc().Pid()) << " descriptors (" << clientFds << " before), server "
             << FdCount(server.Proc().Pid()) << " (" << serverFds << " before)";
}

// Peers that close whole at their first end of input and never reset, made of
// our own layer, against the binaries: a connection that ends normally works
// with them as before, and ours sends no reset to them.
class OldPeerE2E : public TunnelE2E {};

TEST_F(OldPeerE2E, ServerServesAClientThatClosesWholeAtItsFirstEnd) {
    std::atomic<bool> targetDone = false;
    Saw targetSaw;
    Target target([&](tcp::socket s, size_t) -> asio::awaitable<void> {
        targetSaw = co_await ReadToEnd(s);
        co_await WriteAll(s, RandomBytes(1000, 6));
        targetDone = true;
    });
    TunnelProcess server("s", ServerConfig(serverPort, "", ""));
    ASSERT_TRUE(server.Started());
    tcp::socket sock(loop.io);
    sock.connect({asio::ip::make_address("127.0.0.1"), serverPort});
    auto conn = ToSessionSocket(std::move(sock));
    std::shared_ptr<Session> session = Parts(Client(conn, TestConfig(std::make_shared<CaptureLog>()))).first;
    ASSERT_TRUE(session);

    auto [stream, ec] = Parts(loop.Run(session->OpenStream()));
    ASSERT_TRUE(stream) << ec.message();
    auto header = loop.Run(tunnel::EncodeTunnelHeader(loop.io.get_executor(), target.Addr()));
    ASSERT_TRUE(header);
    ASSERT_FALSE(loop.Run(stream->Write(std::as_bytes(std::span(*header)))).ec);
    ASSERT_FALSE(loop.Run(stream->Write(Request())).ec);
    stream->Close();  // and never reads again

    ASSERT_TRUE(loop.RunUntil([&] { return targetDone.load(); }, 30s));
    EXPECT_EQ(targetSaw.end, End::eof);
    EXPECT_TRUE(targetSaw.got == Request());
    // The server's FIN after the target's end completes the stream at both ends.
    EXPECT_TRUE(loop.RunUntil([&] { return session->NumStreams() == 0; }, 30s));
    EXPECT_EQ(stream->State(), streamState::stateClosed);
    session->Close();
}

TEST_F(OldPeerE2E, ClientWorksWithAServerThatClosesWholeAtItsFirstEnd) {
    asio::ip::tcp::acceptor acceptor(loop.io, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    std::shared_ptr<Session> session;
    std::shared_ptr<Stream> stream;
    std::string target;
    Bytes request;
    bool served = false;
    asio::co_spawn(loop.io, [&]() -> asio::awaitable<void> {
        auto [aec, sock] = co_await acceptor.async_accept(useTuple);
        if (aec) co_return;
        auto conn = ToSessionSocket(std::move(sock));
        session = Parts(Server(conn, TestConfig(std::make_shared<CaptureLog>()))).first;
        auto [s, ec] = Parts(co_await session->AcceptStream());
        if (ec) co_return;
        stream = s;
        auto header = co_await tunnel::DecodeTunnelHeader(*s);
        if (header) target = *header;
        request = co_await ReadAll(*s, SIZE_MAX);
        s->Close();  // closes whole at the end of its input, with no reply
        served = true;
    }, asio::detached);

    uint16_t local = testsupport::FreePort();
    TunnelProcess client("c", ClientConfig(port, {{local, "127.0.0.1:9"}}, "", ""));
    ASSERT_TRUE(client.Started());
    Saw app = RunApp([](tcp::socket& s) -> asio::awaitable<Saw> {
        co_await WriteAll(s, Request());
        ShutdownSend(s);
        co_return co_await ReadToEnd(s);
    }, local);
    EXPECT_EQ(app.end, End::eof);
    EXPECT_EQ(app.got.size(), 0u);
    ASSERT_TRUE(loop.RunUntil([&] { return served; }, 30s));
    EXPECT_EQ(target, "127.0.0.1:9");
    EXPECT_TRUE(request == Request());
    EXPECT_TRUE(loop.RunUntil([&] { return session->NumStreams() == 0; }, 30s));
    EXPECT_EQ(stream->State(), streamState::stateClosed) << "the client sent a reset";
    session->Close();
}

// Applications push more than the tunnel and the system's buffers hold
// towards targets that read nothing, then reset their connections: the client's relays (stuck writing
// to their streams) and the server's (stuck writing to their targets) end at
// once, reset the targets' connections and give back their descriptors.
class StuckTargetE2E : public TunnelE2E, public ::testing::WithParamInterface<std::string> {};

TEST_P(StuckTargetE2E, ApplicationResetsEndTheRelaysAtBothEnds) {
    constexpr size_t apps = 4;
    // Each pushes until its write is stuck: the system's buffers take several
    // MiB of a connection before the tunnel's relays are stuck in their writes.
    constexpr size_t chunk = 64 * 1024, chunks = 1024;  // at most 64 MiB each
    std::atomic<size_t> targetResets = 0;
    Target target([&](tcp::socket s, size_t) -> asio::awaitable<void> {
        s.set_option(asio::socket_base::receive_buffer_size(4096));
        // Reads nothing; a wait for an error ends only on a reset.
        co_await s.async_wait(tcp::socket::wait_error, useTuple);
        targetResets++;
    });
    TunnelProcess server("s", ServerConfig(serverPort, "", GetParam()));
    ASSERT_TRUE(server.Started());
    const uint16_t local = testsupport::FreePort();
    TunnelProcess client("c", ClientConfig(serverPort, {{local, target.Addr()}}, "", GetParam()));
    ASSERT_TRUE(client.Started());

    std::vector<std::unique_ptr<tcp::socket>> conns;
    std::vector<size_t> sent(apps, 0);
    const Bytes data(chunk, std::byte{'x'});
    for (size_t i = 0; i < apps; i++) {
        auto s = std::make_unique<tcp::socket>(loop.io);
        s->open(tcp::v4());
        s->set_option(asio::socket_base::send_buffer_size(65536));
        s->connect({asio::ip::make_address("127.0.0.1"), local});
        asio::co_spawn(loop.io, [](tcp::socket& s, const Bytes& data, size_t& sent) -> asio::awaitable<void> {
            for (size_t k = 0; k < chunks; k++) {
                auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), useTuple);
                sent += n;
                if (ec) co_return;
            }
        }(*s, data, sent[i]), asio::detached);
        conns.push_back(std::move(s));
    }
    // Every application's write stays stuck (none sent all): the relays at
    // both ends are stuck in their writes.
    size_t last = 0;
    int unchanged = 0;
    for (int check = 0; check < 400 && unchanged < 10; check++) {
        loop.Settle(50ms);
        size_t total = 0;
        for (size_t n : sent) total += n;
        const bool anyDone = std::any_of(sent.begin(), sent.end(), [&](size_t n) { return n == chunk * chunks; });
        unchanged = !anyDone && total > 0 && total == last ? unchanged + 1 : 0;
        last = total;
    }
    ASSERT_GE(unchanged, 10) << "the applications' writes did not get stuck: " << last << " bytes sent";
    ASSERT_TRUE(loop.RunUntil([&] { return target.Accepted() == apps; }, 10s));
    const int clientFds = FdCount(client.Proc().Pid()), serverFds = FdCount(server.Proc().Pid());

    for (auto& s : conns) Reset(*s);
    EXPECT_TRUE(loop.RunUntil([&] { return targetResets.load() == apps; }, 15s))
        << targetResets.load() << " of " << apps << " targets' connections reset";
    EXPECT_TRUE(loop.RunUntil([&] {
        return FdCount(client.Proc().Pid()) <= clientFds - int(apps) &&
               FdCount(server.Proc().Pid()) <= serverFds - int(apps);
    }, 15s)) << "client " << FdCount(client.Proc().Pid()) << " descriptors (" << clientFds << " while stuck), server "
             << FdCount(server.Proc().Pid()) << " (" << serverFds << " while stuck)";
}

INSTANTIATE_TEST_SUITE_P(Links, StuckTargetE2E, ::testing::Values("", R"(, "Transport": "tls")"),
                         [](const auto& info) { return info.param.empty() ? std::string("plain") : std::string("tls"); });

INSTANTIATE_TEST_SUITE_P(Modes, HalfCloseE2E, ::testing::Values("", "aes-128-gcm"),
                         [](const auto& info) { return info.param.empty() ? std::string("plain") : std::string("sealed"); });

}  // namespace
}  // namespace vorl::test
