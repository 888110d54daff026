#include "support/e2e.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <sys/socket.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <functional>
#include <set>
#include <sstream>
#include <unordered_set>

namespace testsupport {

using tcp = asio::ip::tcp;

uint16_t FreePort() {
    // Below the system's ephemeral ports (32768 and up), which the outgoing
    // connections of tests running at once draw from: one of them could take
    // the port before its user binds it. Each pick is random, so that two test
    // processes rarely probe the same port while one of them has picked it and
    // not bound it yet (processes walking the range in step collided now and
    // then); a process hands out no port twice.
    constexpr uint32_t first = 20000, count = 12000;
    static std::mutex mu;
    static std::mt19937 pick{std::random_device{}()};
    static std::unordered_set<uint16_t> given;
    std::lock_guard lock(mu);
    asio::io_context io;
    for (uint32_t tries = 0; tries < count; ++tries) {
        const auto port = uint16_t(first + pick() % count);
        if (given.contains(port)) continue;
        tcp::acceptor a(io);
        boost::system::error_code ec;
        a.open(tcp::v4(), ec);
        if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) {
            given.insert(port);
            return port;
        }
    }
    throw std::runtime_error("no free loopback port");
}

namespace {

// Calls row with the local address, remote address and state of every TCP
// socket of the system (hex fields of /proc/net/tcp and tcp6), its inode and
// its queues ("tx_queue:rx_queue"). The kernel hands these files out a page
// at a time, and while sockets come and go a line can come twice: a socket
// (inode) is reported once.
void forEachTcpSocket(const std::function<void(const std::string& local, const std::string& remote,
                                               const std::string& state, const std::string& inode,
                                               const std::string& queues)>& row) {
    std::set<std::string> seen;
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
            fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // Sockets without a file (inode 0, such as those in TIME_WAIT) can't be told apart.
            if (inode != "0" && !seen.insert(inode).second) continue;
            row(local, remote, st, inode, queues);
        }
    }
}

// The port of a hex "address:port" field, or nothing.
std::optional<unsigned long> hexPort(const std::string& field) {
    const auto colon = field.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::stoul(field.substr(colon + 1), nullptr, 16);
}

}  // namespace

int TcpSocketsTo(int pid, uint16_t port, const char* state) {
    std::set<std::string> inodes;
    boost::system::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        boost::system::error_code linkEc;
        const std::string target = std::filesystem::read_symlink(it->path(), linkEc).string();
        if (!linkEc && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    auto count = [&] {
        int n = 0;
        forEachTcpSocket([&](const std::string&, const std::string& remote, const std::string& st,
                             const std::string& inode, const std::string&) {
            if (st == state && inodes.count(inode) && hexPort(remote) == port) n++;
        });
        return n;
    };
    // A reading can also miss a line while other sockets come and go: two
    // readings in a row agree (a few tries).
    int last = count();
    for (int i = 0; i < 4; i++) {
        const int now = count();
        if (now == last) break;
        last = now;
    }
    return last;
}

bool Listening(uint16_t port) { return AcceptQueue(port) >= 0; }

int AcceptQueue(uint16_t port) {
    int waiting = -1;
    forEachTcpSocket([&](const std::string& local, const std::string&, const std::string& st, const std::string&,
                         const std::string& queues) {
        // A listener's "tx_queue:rx_queue" holds its accept queue in rx_queue.
        if (st == "0A" && hexPort(local) == port) {
            waiting = std::max(waiting, 0) + int(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
        }
    });
    return waiting;
}

int OpenSockets(int pid) {
    int n = 0;
    boost::system::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        boost::system::error_code linkEc;
        if (std::filesystem::read_symlink(it->path(), linkEc).string().starts_with("socket:[")) n++;
    }
    return n;
}

asio::awaitable<void> ServeEcho(tcp::socket s, size_t bufSize) {
    std::vector<char> buf(bufSize);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
    }
}

asio::awaitable<void> EchoTransfer(uint16_t port, std::vector<std::byte> data, Transfer& t) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
    if (!cec) {
        auto writer = [](tcp::socket& s, const std::vector<std::byte>& d) -> asio::awaitable<void> {
            co_await asio::async_write(s, asio::buffer(d), asio::as_tuple(asio::use_awaitable));
        };
        bool wrote = false;
        asio::co_spawn(ex, writer(s, data), [&](std::exception_ptr) { wrote = true; });
        std::vector<std::byte> back(data.size());
        auto [rec, n] = co_await asio::async_read(s, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
        t.received = n;
        t.complete = !rec && n == data.size();
        t.intact = std::equal(back.begin(), back.begin() + ptrdiff_t(n), data.begin());
        boost::system::error_code ignored;
        s.close(ignored);  // ends a writer still waiting
        while (!wrote) co_await asio::post(ex, asio::use_awaitable);
    }
    t.done = true;
}

asio::awaitable<bool> EchoThrough(uint16_t port, std::vector<std::byte> data) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return false;
    std::vector<std::byte> back(data.size());
    bool wrote = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        wrote = true;
    }, asio::detached);
    auto [rec, n] = co_await asio::async_read(s, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    if (rec) s.close(ignored);  // ends the write too
    while (!wrote) co_await asio::post(ex, asio::use_awaitable);
    co_return !rec && n == data.size() && back == data;
}

std::string ServerJson(uint16_t serverPort, std::string_view extra) {
    return fmt::format(R"({{"ServerAddr": "127.0.0.1:{}"{}}})", serverPort, extra);
}

std::string ClientJson(uint16_t serverPort, const std::vector<ServiceEntry>& services, std::string_view extra) {
    std::string list;
    for (const auto& s : services) {
        if (!list.empty()) list += ", ";
        list += fmt::format(R"({{"LocalAddr": "127.0.0.1:{}", "RemoteAddr": "{}"}})", s.local, s.remote);
    }
    return fmt::format(R"({{"ServerAddr": "127.0.0.1:{}", "Services": [{}]{}}})", serverPort, list, extra);
}

asio::awaitable<Received> ReadToEnd(tcp::socket& s) {
    Received r;
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        r.got.insert(r.got.end(), buf.begin(), buf.begin() + ptrdiff_t(n));
        if (ec) {
            r.end = ec;
            co_return r;
        }
    }
}

asio::awaitable<bool> ResetAfterEnd(tcp::socket& s) {
    co_await s.async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) co_return false;
    co_return err == ECONNRESET || err == EPIPE;
}

namespace {

Target::Serve serveKind(Target::Kind kind) {
    return [kind](tcp::socket s, size_t) -> asio::awaitable<void> {
        if (kind == Target::Kind::echo) co_return co_await ServeEcho(std::move(s));
        if (kind == Target::Kind::sink) {
            // Holds the connection open until the peer goes, reading nothing.
            co_await s.async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable));
        }
    };
}

}  // namespace

Target::Target(Kind kind) : Target(serveKind(kind)) {}

Target::Target(Serve serve, const std::string& host, uint16_t port)
    : host_(host), acceptor_(io_, tcp::endpoint(asio::ip::make_address(host), port)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(
        io_,
        [this, serve]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                asio::co_spawn(io_, serve(std::move(s), accepted_++), asio::detached);
            }
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

Target::~Target() {
    io_.stop();
    thread_.join();
}

TunnelProcess::TunnelProcess(const std::string& mode, const std::string& configJson,
                             std::vector<std::string> extraArgs, std::string waitFor) {
    std::string path = dir_.Write("config.json", configJson);
    std::vector<std::string> args = {"-m", mode, "-c", path};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    proc_ = std::make_unique<Process>(VORL_TUNNEL_BIN, args, SpawnOptions{dir_.Path().string(), {}});
    started_ = proc_->WaitStdout(waitFor, milliseconds(10000));
}

}  // namespace testsupport
