// The line logger shared by the layer and the application, and the options of
// every TCP connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include "vorl/error.hpp"

namespace vorl {

// Where log lines go; Write receives one whole line at a time.
class LogWriter {
public:
    virtual ~LogWriter() = default;
    virtual void Write(std::string_view line) = 0;
};

// A writer onto a file descriptor: one write(2) per line, serialised by a mutex.
std::shared_ptr<LogWriter> FdLogWriter(int fd);

// Holds the lines of one kind to perSecond a second. A window opens with the
// first line after the last window closed and lasts a second; lines beyond
// perSecond in it are dropped and counted, and the next line let through
// learns how many were dropped since the last one let through. Thread-safe:
// one limit may serve every session of a process.
class LineLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int defaultPerSecond = 10;

    explicit LineLimit(int perSecond = defaultPerSecond) : perSecond_(perSecond) {}

    struct Verdict {
        bool print = false;
        uint64_t suppressed = 0;  // dropped before this line; 0 unless print
    };
    Verdict Admit(Clock::time_point now = Clock::now());

private:
    std::mutex mu_;
    const int perSecond_;
    bool open_ = false;
    Clock::time_point windowStart_{};
    int inWindow_ = 0;
    uint64_t suppressed_ = 0;
};

// Lines of the form "YYYY/MM/DD HH:MM:SS message\n" (local time); no second line
// break when the message already ends in one.
class Logger {
public:
    explicit Logger(std::shared_ptr<LogWriter> out) : out_(std::move(out)) {}

    void Print(std::string_view msg) const;

    template <typename... Args>
    void Printf(fmt::format_string<Args...> f, Args&&... args) const {
        Print(fmt::format(f, std::forward<Args>(args)...));
    }

    // Print, held to limit. A line let through after dropped ones is preceded
    // by the line "<tag><N> similar lines suppressed".
    void PrintLimited(LineLimit& limit, std::string_view tag, std::string_view msg) const;

    template <typename... Args>
    void PrintfLimited(LineLimit& limit, std::string_view tag, fmt::format_string<Args...> f, Args&&... args) const {
        const LineLimit::Verdict v = limit.Admit();
        if (v.print) printAdmitted(v.suppressed, tag, fmt::format(f, std::forward<Args>(args)...));
    }

    const std::shared_ptr<LogWriter>& Output() const { return out_; }

private:
    void printAdmitted(uint64_t suppressed, std::string_view tag, std::string_view msg) const;

    std::shared_ptr<LogWriter> out_;
};

// Options of every TCP connection made or accepted: Nagle off, keep-alive
// probes after 15 s idle, then every 15 s, 9 of them. Stops at the first
// option that can't be set and returns its error.
error_code SetTcpOptions(boost::asio::ip::tcp::socket& socket);
// The same on a descriptor: a listening socket passes them on to every
// connection it accepts.
error_code SetTcpOptions(int fd);

// The parts of "host:port" text; brackets around the host are removed and
// remembered.
struct HostPort {
    std::string host;
    std::string port;
    bool bracketed = false;
};

error_code SplitHostPort(std::string_view text, HostPort& out);

// Of several resolved endpoints: the first IPv4 one, or the first IPv6 one when
// wantIPv6; the first of all when none has the wanted family. Needs a non-empty range.
boost::asio::ip::tcp::endpoint ChooseEndpoint(const boost::asio::ip::tcp::resolver::results_type& results,
                                              bool wantIPv6);

// A shared reference that threads read and replace concurrently. A mutex
// rather than this compiler's std::atomic<std::shared_ptr>, whose internal
// lock the thread sanitizer cannot follow; the lock is held only to copy or
// swap the reference.
template <typename T>
class SharedCell {
public:
    std::shared_ptr<T> load() const {
        std::lock_guard guard(mu_);
        return ptr_;
    }
    void store(std::shared_ptr<T> p) {
        {
            std::lock_guard guard(mu_);
            ptr_.swap(p);
        }
        // The old reference is dropped here, outside the lock.
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<T> ptr_;
};

}  // namespace vorl
