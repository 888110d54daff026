// End-to-end helpers: free loopback ports, TCP targets run on a thread of their
// own, and the tunnel binary started with a configuration file.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace testsupport {

namespace asio = boost::asio;

// A loopback port that was free a moment ago.
uint16_t FreePort();

// A TCP server on 127.0.0.1 with its own thread.
class Target {
public:
    enum class Kind {
        echo,        // writes back what it reads
        sink,        // accepts and never reads
        closeAtOnce  // closes every connection as soon as it is accepted
    };
    explicit Target(Kind kind);
    ~Target();

    uint16_t Port() const { return port_; }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
    size_t Accepted() const { return accepted_.load(); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::atomic<size_t> accepted_{0};
    std::thread thread_;
};

// The tunnel binary in one mode with a JSON configuration written to a
// temporary directory. The constructor returns once the process listens.
class TunnelProcess {
public:
    TunnelProcess(const std::string& mode, const std::string& configJson, std::vector<std::string> extraArgs = {},
                  std::string waitFor = "Listen on:");
    Process& Proc() { return *proc_; }
    const TempDir& Dir() const { return dir_; }
    bool Started() const { return started_; }

private:
    TempDir dir_;
    std::unique_ptr<Process> proc_;
    bool started_ = false;
};

}  // namespace testsupport
