/*
 * Stamps messages with local time and passes each to a LogWriter as one finished line, if need be
 * after a LineLimit admits it; the limit's lock is released before writing starts, so a slow
 * descriptor does not delay other callers' admission.
 */
#include "vorl/log.hpp"

#include <cerrno>
#include <ctime>
#include <utility>
#include <unistd.h>

namespace vorl {

namespace {

class FdWriter : public LogWriter {
public:
    explicit FdWriter(int fd) : fd_(fd) {}

    void Write(std::string_view line) override {
        // Held across partial writes, so lines from different threads do not interleave.
        std::lock_guard lock(mu_);
        while (!line.empty()) {
            ssize_t n = ::write(fd_, line.data(), line.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            line.remove_prefix(size_t(n));
        }
    }

private:
    int fd_;
    std::mutex mu_;
};

}  // namespace

std::shared_ptr<LogWriter> FdLogWriter(int fd) { return std::make_shared<FdWriter>(fd); }

LineLimit::Verdict LineLimit::Admit(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (!open_ || now - windowStart_ >= std::chrono::seconds(1)) {
        open_ = true;
        windowStart_ = now;
        inWindow_ = 0;
    }
    if (inWindow_ >= perSecond_) {
        suppressed_++;
        return {};
    }
    inWindow_++;
    return {true, std::exchange(suppressed_, 0)};
}

void Logger::Print(std::string_view msg) const {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    line.append(msg);
    // The timestamp prefix keeps line non-empty, so back() is valid even for an empty msg.
    if (line.back() != '\n') line.push_back('\n');
    out_->Write(line);
}

void Logger::PrintLimited(LineLimit& limit, std::string_view tag, std::string_view msg) const {
    const LineLimit::Verdict v = limit.Admit();
    if (v.print) printAdmitted(v.suppressed, tag, msg);
}

void Logger::printAdmitted(uint64_t suppressed, std::string_view tag, std::string_view msg) const {
    if (suppressed > 0) Print(fmt::format("{}{} similar lines suppressed", tag, suppressed));
    Print(msg);
}

}  // namespace vorl
