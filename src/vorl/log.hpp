// The line logger shared by the layer and the application.
#pragma once

#include <fmt/format.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

}  // namespace vorl
