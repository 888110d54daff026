#include "support/pool_server.hpp"

#include <arpa/inet.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorl::test {

namespace {

using tcp = asio::ip::tcp;
// Errors come back as values, so a closed acceptor or a cancelled gate is an ordinary way out of a
// wait, not an exception.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Echoes one stream until it ends.
asio::awaitable<void> echo(std::shared_ptr<Stream> s) {
    std::vector<std::byte> buf(16 * 1024);
    for (;;) {
        auto [n, ec] = co_await s->Read(buf);
        // A read may bring bytes together with an error, so they are echoed before ec ends the
        // loop.
        if (n > 0) {
            auto w = co_await s->Write(std::span(buf).first(n));
            if (w.ec) break;
        }
        if (ec) break;
    }
    s->Close();
}

}  // namespace

PoolServer::PoolServer(uint16_t port, bool hold, bool synsUnanswered) : released_(!hold) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    // With a backlog of zero the queue holds one connection; while it is full
    // the kernel drops every further SYN.
    acceptor_.listen(synsUnanswered ? 0 : asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    if (synsUnanswered) {
        // The kernel completes this connection without an accept, and it takes the only place in
        // the queue. No accept loop starts here, as it would empty the queue again.
        filler_.connect(acceptor_.local_endpoint());
    } else {
        asio::co_spawn(io_, acceptLoop(), asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
}

void PoolServer::StartAccepting() {
    asio::post(io_, [this] {
        // A listening socket takes a new backlog; the filler is first in the
        // queue, taken out and dropped.
        boost::system::error_code ignored;
        acceptor_.listen(asio::socket_base::max_listen_connections, ignored);
        tcp::socket first(io_);
        // Returns without waiting because the filler is already queued; that holds only for a
        // server made with synsUnanswered.
        acceptor_.accept(first, ignored);
        first.close(ignored);
        filler_.close(ignored);
        asio::co_spawn(io_, acceptLoop(), asio::detached);
    });
}

size_t PoolServer::Streams() {
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(mu_);
        sessions = sessions_;
    }
    size_t n = 0;
    // Blocks until the io thread has answered, so it must not be called from that thread. The list
    // was copied first because serve also locks mu_ there, and holding it across get() could block
    // both threads.
    for (auto& s : sessions) n += asio::co_spawn(io_, StreamCount(s), asio::use_future).get();
    return n;
}

void PoolServer::GoAway() {
    asio::post(io_, [this] {
        std::lock_guard lock(mu_);
        for (auto& s : sessions_) {
            asio::co_spawn(s->GetExecutor(), SessionTestAccess::SendGoAway(s, goAwayNormal), asio::detached);
        }
    });
}

PoolServer::~PoolServer() {
    asio::post(io_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        gate_.cancel();
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
            for (auto& s : sessions_) s->Close();
        }
        // Wakes the wait below also when every session had ended before.
        changed_.notify_all();
    });
    work_.reset();
    // Every session's tasks end once it is closed; the bound covers a fault.
    {
        std::unique_lock lock(mu_);
        // stopped_ is part of the condition because live_ may be 0 before the posted handler has
        // run; stopping io_ then could drop that handler.
        changed_.wait_for(lock, 10s, [this] { return stopped_ && live_ == 0; });
    }
    io_.stop();
    thread_.join();
}

asio::awaitable<void> PoolServer::acceptLoop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(use_nothrow);
        if (ec) co_return;
        boost::system::error_code peerEc;
        // Read before the socket is moved away. If the peer has already gone, the call fails and
        // the port is 0.
        const uint16_t peerPort = socket.remote_endpoint(peerEc).port();
        auto conn = ToSessionSocket(std::move(socket));
        auto cfg = DefaultConfig();
        cfg->LogOutput = log_;
        auto [session, err] = Parts(Server(conn, cfg));
        if (err) co_return;
        {
            std::lock_guard lock(mu_);
            // An accept that completed just before the acceptor closed gets here after the
            // destructor went through sessions_, so this session has to be closed here. It is
            // still counted, and serve takes it off live_ again.
            if (stopped_) {
                session->Close();
            }
            accepted_++;
            live_++;
            changes_++;
            peerPorts_.push_back(peerPort);
            sessions_.push_back(session);
        }
        changed_.notify_all();
        asio::co_spawn(io_, serve(session), asio::detached);
    }
}

asio::awaitable<void> PoolServer::serve(std::shared_ptr<Session> s) {
    // Release changes released_ on this same thread, so it can't slip in between the check and the
    // wait.
    if (!released_) co_await gate_.async_wait(use_nothrow);
    for (;;) {
        auto [stream, ec] = Parts(co_await s->AcceptStream());
        if (ec) break;
        asio::co_spawn(io_, echo(std::move(stream)), asio::detached);
    }
    {
        std::lock_guard lock(mu_);
        live_--;
        changes_++;
    }
    changed_.notify_all();
}

int PoolServer::Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

int PoolServer::Live() const {
    std::lock_guard lock(mu_);
    return live_;
}

std::vector<uint16_t> PoolServer::PeerPorts() const {
    std::lock_guard lock(mu_);
    return peerPorts_;
}

bool PoolServer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    // pred reads through the accessors, which lock, so it runs unlocked; the
    // change counter catches a change that comes while it runs.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = changes_;
        }
        if (pred()) return true;
        std::unique_lock lock(mu_);
        // Suppose seen is 4 and a session ends while pred runs, making changes_ 5: the wait
        // returns at once and pred is asked again. What changes_ doesn't count, such as the number
        // of streams, is looked at again only on another change or at the limit.
        if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; })) {
            // The accessors pred calls lock mu_ themselves, so the last check would deadlock with
            // it held.
            lock.unlock();
            return pred();
        }
    }
}

void PoolServer::Release() {
    asio::post(io_, [this] {
        released_ = true;
        gate_.cancel();
    });
}

// Returns before the sessions are closed. Live() drops later, when each serve task sees
// AcceptStream fail; a session still held at the gate counts until Release.
void PoolServer::CloseAll() {
    asio::post(io_, [this] {
        std::lock_guard lock(mu_);
        for (auto& s : sessions_) s->Close();
    });
}

uint16_t ClosedPort() {
    asio::io_context io;
    // The kernel picks a free port, and the acceptor closes on return, so connecting there is
    // refused unless something else takes the port meanwhile.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

int SocketWithLocalPort(uint16_t port) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* e = readdir(dir)) {
        const int fd = atoi(e->d_name);
        // Skips "." and "..", which atoi would turn into descriptor 0, and the descriptor of this
        // listing itself.
        if (e->d_name[0] == '.' || fd == dirfd(dir)) continue;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) continue;
        int type = 0;
        socklen_t tlen = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_STREAM) continue;
        // Listeners and accepted sockets share the server's port, so only a client's own source
        // port singles out one connection. The descriptor still belongs to its socket.
        if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port) {
            found = fd;
            break;
        }
    }
    closedir(dir);
    return found;
}

asio::awaitable<size_t> StreamCount(std::shared_ptr<Session> s) {
    if (!s) co_return 0;
    // The coroutine reads s from the lambda object, so the lambda must outlive it; as a local of
    // this waiting frame, it does.
    auto count = [s]() -> asio::awaitable<size_t> { co_return s->NumStreams(); };
    co_return co_await asio::co_spawn(s->GetExecutor(), count(), asio::use_awaitable);
}

asio::awaitable<std::string> Echo(std::shared_ptr<Stream> s, std::string msg) {
    auto roundTrip = [s, msg]() -> asio::awaitable<std::string> {
        auto w = co_await s->Write(std::as_bytes(std::span(msg)));
        // A failure comes back as text, so a test that compares the result with msg shows the
        // reason.
        if (w.ec) co_return "write failed: " + ErrorText(w.ec);
        auto got = co_await ReadAll(*s, msg.size());
        co_return std::string(reinterpret_cast<const char*>(got.data()), got.size());
    };
    co_return co_await asio::co_spawn(s->GetExecutor(), roundTrip(), asio::use_awaitable);
}

asio::awaitable<void> CloseAll(std::vector<std::shared_ptr<Stream>> streams) {
    for (auto& s : streams) {
        auto close = [s]() -> asio::awaitable<void> {
            s->Close();
            co_return;
        };
        // Waiting for each stream in turn means that every Close() has run when this returns, even
        // if the streams belong to different sessions.
        co_await asio::co_spawn(s->GetExecutor(), close(), asio::use_awaitable);
    }
}

}  // namespace vorl::test
