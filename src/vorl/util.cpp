#include "vorl/util.hpp"

#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace vorl {

namespace {

class FdWriter : public LogWriter {
public:
    explicit FdWriter(int fd) : fd_(fd) {}

    void Write(std::string_view line) override {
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

void Logger::Print(std::string_view msg) const {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    line.append(msg);
    if (line.back() != '\n') line.push_back('\n');
    out_->Write(line);
}

}  // namespace vorl
