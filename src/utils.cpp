/*
 * Gives the process its logging, signal handling, worker threads and ways to end. Signals are
 * received on the watch's own thread, stored under a mutex and taken by the loop in WaitSignal,
 * which reloads, begins a stop or ends the process. That loop must stay free during a stop, since
 * a second SIGTERM has to reach it to reset the TCP connections and exit. The worker set hands out
 * its io_contexts in rotation, each run by one thread.
 */
#include "utils.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "profile.hpp"
#include "service.hpp"
#include "vorl/conn.hpp"
#include "vorl/const.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tunnel {

const vorl::Logger& Log() {
    static const vorl::Logger logger(vorl::FdLogWriter(STDOUT_FILENO));
    return logger;
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
    const std::string addr = ep.address().to_string();
    return ep.address().is_v6() ? fmt::format("[{}]:{}", addr, ep.port()) : fmt::format("{}:{}", addr, ep.port());
}

void WriteAll(int fd, std::string_view text) { vorl::FdLogWriter(fd)->Write(text); }

void Exit(int status) {
#if defined(__SANITIZE_ADDRESS__)
    // The process ends without destructors; in a sanitizer build, look for
    // memory that nothing reaches any more first (a leak ends it with status 23).
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

void AbortTcpConnections() {
    // Only TCP sockets among the descriptors the process holds change.
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return;
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which don't parse as numbers, and the descriptor of this directory
        // listing itself.
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        int type = 0, domain = 0;
        socklen_t len = sizeof type;
        // The call fails for descriptors that aren't sockets, such as files and pipes, which drops
        // them here.
        if (::getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        len = sizeof domain;
        if (::getsockopt(int(fd), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) continue;
        if (domain != AF_INET && domain != AF_INET6) continue;
        SetAbortiveClose(int(fd));
    }
    ::closedir(fds);
}

void SetAbortiveClose(int fd) {
    // l_onoff 1 with l_linger 0 makes close discard unsent data and send a reset.
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

Error PathError(std::string_view op, std::string_view path, int err) {
    return InContext(fmt::format("{} {}", op, path), vorl::SystemError(err));
}

std::string FileProblem(const std::string& path) {
    struct stat st{};
    // errno is read as the argument is passed, before the formatting in PathError could change it.
    if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno).Text();
    if (S_ISDIR(st.st_mode)) return fmt::format("File {} is directory", path);
    return {};
}

void CheckFile(const std::string& path, std::string_view usage) {
    std::string problem = FileProblem(path);
    if (problem.empty()) return;
    Log().Print(problem);
    WriteAll(STDERR_FILENO, usage);
    Exit(1);
}

SignalWatch::SignalWatch(std::function<void(int, bool)> observe)
    : signals_(io_, SIGINT, SIGHUP, SIGTERM), observe_(std::move(observe)) {
    // Spawned before the thread starts, so run() finds work and doesn't return at once.
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, signo] = co_await signals_.async_wait(vorl::asTuple);
                if (ec) co_return;
                offer(signo);
            }
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

SignalWatch::~SignalWatch() {
    io_.stop();
    thread_.join();
}

// If SIGHUP, SIGINT, SIGTERM, SIGTERM arrive before any take, SIGINT is dropped and takes yield
// SIGTERM, SIGTERM, SIGHUP.
void SignalWatch::offer(int signo) {
    bool kept = false;
    {
        std::lock_guard lock(mu_);
        if (signo == SIGTERM) {
            terminations_++;
            kept = true;
        } else if (!pending_) {
            pending_ = signo;
            kept = true;
        }
    }
    if (kept) ready_.notify_one();
    // Called without mu_ held, so a slow observer delays later arrivals but doesn't block a taker.
    if (observe_) observe_(signo, kept);
}

int SignalWatch::Take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return terminations_ > 0 || pending_.has_value(); });
    if (terminations_ > 0) {
        terminations_--;
        return SIGTERM;
    }
    // With no termination counted, the wait's condition guarantees that pending_ holds a value.
    return *std::exchange(pending_, std::nullopt);
}

std::optional<int> SignalWatch::TakeFor(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    // False means the condition still fails at the bound; a signal already kept is returned even
    // with a bound of zero.
    if (!ready_.wait_for(lock, bound, [this] { return terminations_ > 0 || pending_.has_value(); })) {
        return std::nullopt;
    }
    if (terminations_ > 0) {
        terminations_--;
        return SIGTERM;
    }
    return std::exchange(pending_, std::nullopt);
}

void WaitSignal(bool profile, std::function<void()> reload, std::function<void()> stop) {
    SignalWatch watch;
    bool stopping = false;
    for (;;) {
        const int signo = watch.Take();
        if (signo == SIGHUP) {
            if (reload) reload();
            continue;
        }
        if (signo == SIGTERM) {
            // A second SIGTERM ends at once: what still runs is cut.
            if (stopping) {
                AbortTcpConnections();
                Exit(1);
            }
            stopping = true;
            NotifyService("STOPPING=1");
            // Detached, so the loop goes on taking signals while stop runs; unlike reload, stop
            // must not be empty.
            std::thread(stop).detach();
            continue;
        }
        if (profile) StopProfile();
        Log().Print("Server Exit\n");
        Exit(1);
    }
}

Workers::Workers(size_t count) {
    // hardware_concurrency may return 0 when the number is unknown, hence the minimum of one.
    if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < count; ++i) {
        auto w = std::make_unique<Worker>();
        // Captures the io_context's address, which stays valid when w is moved, because the Worker
        // lives on the heap.
        w->thread = std::thread([io = &w->io] { io->run(); });
        workers_.push_back(std::move(w));
    }
}

Workers::~Workers() {
    // All are stopped before the first join, so the workers wind down together.
    for (auto& w : workers_) w->io.stop();
    for (auto& w : workers_) w->thread.join();
}

// Three workers give indexes 0, 1, 2, 0; relaxed order is enough because the counter guards no
// other data.
asio::io_context& Workers::Next() { return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->io; }

}  // namespace tunnel
