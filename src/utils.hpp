// Process-level helpers of the tunnel application: the logger, error texts,
// file checks, signals and the worker threads.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.hpp"
#include "vorl/util.hpp"

namespace tunnel {

namespace asio = boost::asio;

// The process-wide logger: one line per write(2) on standard output.
const vorl::Logger& Log();

// "address:port" of an endpoint, an IPv6 address in brackets.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

// Writes all of text to fd; failures are ignored.
void WriteAll(int fd, std::string_view text);

// Ends the process at once with status; no destructors or exit handlers run.
[[noreturn]] void Exit(int status);

// Makes every TCP connection of the process close abortively (SO_LINGER 0):
// when it closes, at the latest when the process ends, what it still holds is
// dropped and its peer reads a reset, never an end of input. For an end that
// cuts transfers, so that none of them looks complete to either side: a
// session link reset fails its streams at the peer, whose relays then abort.
void AbortTcpConnections();

// Makes the socket fd close abortively (SO_LINGER 0): its peer reads a reset.
void SetAbortiveClose(int fd);

// SIGPIPE is ignored, so that a write to a peer that has gone returns an error.
void IgnoreSigpipe();

// The error of a file operation on path, from errno err: "<op> <path>: <reason>",
// for example "open x.json: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int err);

// Why path can't be used as an input file: "stat <path>: <reason>" when its
// status can't be read (links followed), "File <path> is directory" for a
// directory; empty when it can.
std::string FileProblem(const std::string& path);

// Returns when path names something that exists and is not a directory.
// Otherwise it logs the problem, prints usage to standard error and ends the
// process with status 1.
void CheckFile(const std::string& path, std::string_view usage);

// Subscribes to SIGINT, SIGHUP and SIGTERM for its lifetime and keeps at most
// one SIGINT or SIGHUP pending: one that arrives while another is pending is
// dropped. SIGTERMs are never dropped, and are taken first.
// Signals are received on a thread of its own, so that they are counted (and
// dropped) while the taker is busy.
class SignalWatch {
public:
    // observe, when given, hears of every arrival (on the watch's thread)
    // and whether the signal was kept or dropped.
    explicit SignalWatch(std::function<void(int signo, bool kept)> observe = {});
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Waits for the pending signal and takes it.
    int Take();
    // As Take, giving up after bound.
    std::optional<int> TakeFor(std::chrono::milliseconds bound);

private:
    void offer(int signo);

    asio::io_context io_;
    asio::signal_set signals_;
    std::function<void(int, bool)> observe_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::optional<int> pending_;
    int terminations_ = 0;
    std::thread thread_;
};

// Handles signals for the rest of the process's life. SIGHUP runs reload (when
// given) to completion before the next signal is taken. SIGINT stops the CPU
// profile when profile is set, logs "Server Exit" and ends the process with
// status 1. The first SIGTERM tells the service manager that the process
// stops and runs stop on a thread of its own (stop ends the process); a
// second SIGTERM ends the process at once with status 1, its connections
// reset (AbortTcpConnections).
[[noreturn]] void WaitSignal(bool profile, std::function<void()> reload, std::function<void()> stop);

// A fixed set of worker threads, each running its own io_context until the
// set is destroyed.
class Workers {
public:
    // count 0 means one worker per hardware thread.
    explicit Workers(size_t count = 0);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // The io_contexts in turn.
    asio::io_context& Next();
    size_t Size() const { return workers_.size(); }

private:
    struct Worker {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<size_t> next_{0};
};

}  // namespace tunnel
