#include "vorl/util.hpp"

#include "vorl/const.hpp"

#include <cerrno>
#include <ctime>
#include <utility>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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

error_code SetTcpOptions(boost::asio::ip::tcp::socket& socket) {
    if (!socket.is_open()) return make_error_code(errc::bad_file_descriptor);
    return SetTcpOptions(socket.native_handle());
}

error_code SetTcpOptions(int fd) {
    const struct {
        int level, name, value;
    } options[] = {
        {IPPROTO_TCP, TCP_NODELAY, 1},    {SOL_SOCKET, SO_KEEPALIVE, 1}, {IPPROTO_TCP, TCP_KEEPIDLE, 15},
        {IPPROTO_TCP, TCP_KEEPINTVL, 15}, {IPPROTO_TCP, TCP_KEEPCNT, 9},
    };
    for (const auto& o : options) {
        if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) {
            return SystemError(errno);
        }
    }
    return {};
}

error_code SplitHostPort(std::string_view text, HostPort& out) {
    out = {};
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        size_t end = text.find(']');
        if (end == std::string_view::npos) return Errc::missingBracket;
        if (end + 1 == text.size() || text[end + 1] != ':') return Errc::missingPort;
        host = text.substr(1, end - 1);
        port = text.substr(end + 2);
        out.bracketed = true;
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return Errc::missingPort;
        host = text.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return Errc::tooManyColons;
        port = text.substr(colon + 1);
    }
    out.host = host;
    out.port = port;
    return {};
}

boost::asio::ip::tcp::endpoint ChooseEndpoint(const boost::asio::ip::tcp::resolver::results_type& results, bool wantIPv6) {
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v6() == wantIPv6) return entry.endpoint();
    }
    return results.begin()->endpoint();
}

}  // namespace vorl
