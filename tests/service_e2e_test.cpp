// The binary under a service manager: the notify messages it sends to the
// socket named by NOTIFY_SOCKET, which the test owns.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "support/e2e.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
public:
    explicit NotifySocket(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Bound() const { return bound_; }
    const std::string& Path() const { return path_; }

    // The next message, or empty when none comes within bound.
    std::string Next(std::chrono::milliseconds bound) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(bound.count())) != 1) return {};
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

struct Started {
    TempDir dir;
    std::unique_ptr<NotifySocket> notify;
    std::unique_ptr<Process> proc;
};

std::unique_ptr<Started> Start(const std::string& mode, const std::string& config, std::vector<std::string> extra = {}) {
    auto s = std::make_unique<Started>();
    s->notify = std::make_unique<NotifySocket>(s->dir / "notify");
    std::vector<std::string> args = {"-m", mode, "-c", s->dir.Write("config.json", config)};
    args.insert(args.end(), extra.begin(), extra.end());
    s->proc = std::make_unique<Process>(VORL_TUNNEL_BIN, args,
                                        SpawnOptions{s->dir.Path().string(), {"NOTIFY_SOCKET=" + s->notify->Path()}});
    return s;
}

TEST(ServiceNotify, ReadyOnceEveryListenerListens) {
    const uint16_t a = FreePort(), b = FreePort();
    auto s = Start("c", R"({"ServerAddr": "127.0.0.1:1", "Services": [)"
                        R"({"LocalAddr": "127.0.0.1:)" + std::to_string(a) + R"(", "RemoteAddr": "127.0.0.1:2"},)"
                        R"({"LocalAddr": "127.0.0.1:)" + std::to_string(b) + R"(", "RemoteAddr": "127.0.0.1:3"}]})");
    ASSERT_TRUE(s->notify->Bound());
    EXPECT_EQ(s->notify->Next(10s), "READY=1");
    // Both listeners were up when the message went out (their lines are
    // written first; the pipe may deliver them a moment later).
    EXPECT_TRUE(s->proc->WaitStdout("Listen on: 127.0.0.1:" + std::to_string(a), 10s)) << s->proc->Stdout();
    EXPECT_TRUE(s->proc->WaitStdout("Listen on: 127.0.0.1:" + std::to_string(b), 10s)) << s->proc->Stdout();
    EXPECT_EQ(s->notify->Next(300ms), "") << "only one READY=1";
}

TEST(ServiceNotify, WhiteListReloadIsFramedByReloadingAndReady) {
    const uint16_t port = FreePort();
    TempDir lists;
    auto s = Start("s", R"({"ServerAddr": "127.0.0.1:)" + std::to_string(port) + R"("})",
                   {"-w", lists.Write("white.list", "127.0.0.1:22\n")});
    ASSERT_TRUE(s->notify->Bound());
    ASSERT_EQ(s->notify->Next(10s), "READY=1");
    ASSERT_TRUE(s->proc->WaitStdout("Listen on:", 10s));
    ASSERT_TRUE(s->proc->WaitCatching(SIGHUP, 10s));
    s->proc->Signal(SIGHUP);
    EXPECT_EQ(s->notify->Next(10s), "RELOADING=1");
    EXPECT_EQ(s->notify->Next(10s), "READY=1");
    EXPECT_TRUE(s->proc->WaitStdout("Reload white list from:", 10s));
}

}  // namespace
}  // namespace testsupport
