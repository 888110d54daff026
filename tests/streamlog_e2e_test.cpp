// The line each stream logs at its end with LogLevel "debug", through the
// client and server binaries: service, target, bytes each way and how the
// stream ended, at both ends; and no such line at the default level.
#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>

#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"

namespace vorl::test {
namespace {

using testsupport::Target;
using testsupport::TunnelProcess;
using tcp = asio::ip::tcp;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Seconds the server lets a half-closed relay idle; the client has no bound,
// so that the server's cut is the one that ends an idle stream.
constexpr int serverBound = 4;

enum class Kind {
    normal,        // request, reply, then the application closes and the target closes
    halfClosed,    // request, end of sending, then the reply
    targetResets,  // the target resets once it has the request
    idle,          // request, end of sending, and no reply: the server's bound cuts it
};

struct Case {
    std::string name;
    Kind kind;
    size_t request;  // bytes from the application
    size_t reply;    // bytes from the target
    std::string clientEnd, serverEnd;
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"normal", Kind::normal, 1000, 1500, "normal", "normal"},
        {"half-closed", Kind::halfClosed, 2000, 250000, "half-closed", "half-closed"},
        {"target resets", Kind::targetResets, 3000, 0, "reset", "reset"},
        {"idle after the end of sending", Kind::idle, 4000, 0, "reset", "timed-out"},
    };
    return cases;
}

// What a side read, and whether its reading ended by a reset.
struct Read {
    size_t bytes = 0;
    bool reset = false;
};

asio::awaitable<Read> ReadToEnd(tcp::socket& s) {
    auto r = co_await testsupport::ReadToEnd(s);
    co_return Read{r.got.size(), r.end == asio::error::connection_reset};
}

asio::awaitable<void> WriteBytes(tcp::socket& s, size_t n) {
    const std::string data(n, 'x');
    co_await asio::async_write(s, asio::buffer(data), useTuple);
}

void ShutdownSend(tcp::socket& s) {
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
}

// The target's part of a case.
asio::awaitable<void> ServeCase(const Case& c, tcp::socket s) {
    boost::system::error_code ignored;
    switch (c.kind) {
    case Kind::normal: {
        std::string request(c.request, '\0');
        co_await asio::async_read(s, asio::buffer(request), useTuple);
        co_await WriteBytes(s, c.reply);
        co_await ReadToEnd(s);
        break;
    }
    case Kind::halfClosed:
        co_await ReadToEnd(s);
        co_await WriteBytes(s, c.reply);
        break;
    case Kind::targetResets: {
        std::string request(c.request, '\0');
        co_await asio::async_read(s, asio::buffer(request), useTuple);
        s.set_option(asio::socket_base::linger(true, 0), ignored);
        break;
    }
    case Kind::idle:
        co_await ReadToEnd(s);
        co_await testsupport::ResetAfterEnd(s);
        break;
    }
    s.close(ignored);
}

// The application's part of a case: what it read, and how its reading ended.
asio::awaitable<Read> RunApp(const Case& c, uint16_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, useTuple);
    if (ec) {
        ADD_FAILURE() << "connect " << port << ": " << ec.message();
        co_return Read{};
    }
    co_await WriteBytes(s, c.request);
    if (c.kind == Kind::normal) {
        std::string reply(c.reply, '\0');
        auto [rec, n] = co_await asio::async_read(s, asio::buffer(reply), useTuple);
        EXPECT_FALSE(rec) << rec.message();
        co_return Read{n, bool(rec)};  // then it closes
    }
    if (c.kind != Kind::targetResets) ShutdownSend(s);
    co_return co_await ReadToEnd(s);
}

using Fields = std::map<std::string, std::string>;

// The stream lines of a process's output, each as its key=value fields.
std::vector<Fields> StreamLines(const std::string& out) {
    std::vector<Fields> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(" stream end ");
        if (at == std::string::npos) continue;
        Fields fields;
        std::istringstream words(line.substr(at + 12));
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            fields[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
        }
        lines.push_back(std::move(fields));
    }
    return lines;
}

// The one line whose key has value; a failure and an empty record when there
// is not exactly one.
Fields LineWith(const std::vector<Fields>& lines, const std::string& key, const std::string& value) {
    std::vector<Fields> found;
    for (const Fields& f : lines) {
        auto it = f.find(key);
        if (it != f.end() && it->second == value) found.push_back(f);
    }
    EXPECT_EQ(found.size(), 1u) << "lines with " << key << "=" << value;
    return found.size() == 1 ? found[0] : Fields{};
}

std::string Field(const Fields& line, const std::string& key) {
    auto it = line.find(key);
    return it == line.end() ? "(none)" : it->second;
}

// A duration field in seconds; -1 when it is not "<number>s".
double Seconds(const std::string& duration) {
    char* end = nullptr;
    const double s = std::strtod(duration.c_str(), &end);
    return end != duration.c_str() && std::string(end) == "s" ? s : -1;
}

class StreamLogE2E : public ::testing::Test {
protected:
    struct Outputs {
        std::string client, server;
    };

    StreamLogE2E() {
        for (const Case& c : Cases()) {
            targets.push_back(
                std::make_unique<Target>([&c](tcp::socket s, size_t) { return ServeCase(c, std::move(s)); }));
            locals.push_back(testsupport::FreePort());
        }
    }

    // Runs every case through a server and a client with extra in both
    // configurations, then stops both with SIGTERM: once they have exited
    // (with status 0, after every relay ended), their output is complete.
    Outputs RunCases(const std::string& extra) {
        const uint16_t serverPort = testsupport::FreePort();
        TunnelProcess server("s", fmt::format(R"({{"ServerAddr": "127.0.0.1:{}", "HalfCloseTimeout": {}{}}})",
                                              serverPort, serverBound, extra));
        EXPECT_TRUE(server.Started());
        std::string services;
        for (size_t i = 0; i < Cases().size(); i++) {
            if (i > 0) services += ", ";
            services += fmt::format(R"({{"LocalAddr": "127.0.0.1:{}", "RemoteAddr": "{}"}})", locals[i],
                                    targets[i]->Addr());
        }
        TunnelProcess client("c", fmt::format(R"({{"ServerAddr": "127.0.0.1:{}", "PoolSize": 1,
                                                 "HalfCloseTimeout": 0, "Services": [{}]{}}})",
                                              serverPort, services, extra));
        // The services start in no set order.
        for (uint16_t local : locals) {
            EXPECT_TRUE(client.Proc().WaitStdout(fmt::format("Listen on: 127.0.0.1:{} Remote", local), 10000ms));
        }

        for (size_t i = 0; i < Cases().size(); i++) {
            const Case& c = Cases()[i];
            SCOPED_TRACE(c.name);
            // What the application sees shows that the case ran as meant.
            Read app = loop.Run(RunApp(c, locals[i]), 60s);
            EXPECT_EQ(app.bytes, c.reply);
            EXPECT_EQ(app.reset, c.clientEnd == "reset");
        }

        Outputs out;
        for (auto* p : {&client, &server}) {
            EXPECT_TRUE(p->Proc().WaitCatching(SIGTERM, 10s));
            p->Proc().Signal(SIGTERM);
            auto status = p->Proc().Wait(60s);
            EXPECT_TRUE(status && status->Exited(0)) << (status ? status->String() : "still running");
        }
        return {client.Proc().Stdout(), server.Proc().Stdout()};
    }

    Loop loop;
    std::vector<std::unique_ptr<Target>> targets;
    std::vector<uint16_t> locals;
};

TEST_F(StreamLogE2E, DebugLevelLogsEachStreamAtItsEndAtBothEnds) {
    const Outputs out = RunCases(R"(, "LogLevel": "debug")");
    const auto clientLines = StreamLines(out.client), serverLines = StreamLines(out.server);
    EXPECT_EQ(clientLines.size(), Cases().size()) << out.client;
    EXPECT_EQ(serverLines.size(), Cases().size()) << out.server;

    for (size_t i = 0; i < Cases().size(); i++) {
        const Case& c = Cases()[i];
        SCOPED_TRACE(c.name);
        // The client names its service by the local address, the server by
        // the client's connection; both name the target they relay to.
        const Fields client = LineWith(clientLines, "service", fmt::format("127.0.0.1:{}", locals[i]));
        const Fields server = LineWith(serverLines, "target", targets[i]->Addr());
        auto check = [&](const Fields& line, const std::string& wantEnd) {
            EXPECT_EQ(Field(line, "service").rfind("127.0.0.1:", 0), 0u);
            EXPECT_EQ(Field(line, "target"), targets[i]->Addr());
            EXPECT_EQ(Field(line, "to_target"), std::to_string(c.request));
            EXPECT_EQ(Field(line, "from_target"), std::to_string(c.reply));
            EXPECT_EQ(Field(line, "end"), wantEnd);
            EXPECT_GE(Seconds(Field(line, "duration")), 0);
        };
        {
            SCOPED_TRACE("client");
            check(client, c.clientEnd);
        }
        {
            SCOPED_TRACE("server");
            check(server, c.serverEnd);
        }
        if (c.kind == Kind::idle) {
            EXPECT_GE(Seconds(Field(server, "duration")), serverBound - 0.01) << "cut before the bound";
        }
    }
}

TEST_F(StreamLogE2E, DefaultLevelLogsNoStreamLines) {
    const Outputs out = RunCases("");
    EXPECT_EQ(StreamLines(out.client).size(), 0u) << out.client;
    EXPECT_EQ(StreamLines(out.server).size(), 0u) << out.server;
}

}  // namespace
}  // namespace vorl::test
