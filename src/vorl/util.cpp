#include "vorl/util.hpp"

#include <cerrno>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

std::error_code SetTcpOptions(boost::asio::ip::tcp::socket& socket) {
    namespace asio = boost::asio;
    using keepIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
    using keepInterval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
    using keepCount = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
    boost::system::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (!ec) socket.set_option(keepIdle(15), ec);
    if (!ec) socket.set_option(keepInterval(15), ec);
    if (!ec) socket.set_option(keepCount(9), ec);
    return ec;
}

}  // namespace vorl
