// End-to-end helpers: free loopback ports, TCP targets run on a thread of their
// own, and the tunnel binary started with a configuration file.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace testsupport {

namespace asio = boost::asio;

// A loopback port that was free a moment ago.
uint16_t FreePort();

// TCP states as /proc/net/tcp shows them.
constexpr const char* tcpEstablished = "01";
constexpr const char* tcpSynSent = "02";

// TCP sockets of process pid in the given state whose remote port is port.
// Only the process's own sockets count: another test's connection may use the
// same port number as its source port.
int TcpSocketsTo(int pid, uint16_t port, const char* state);
// Socket descriptors open in process pid.
int OpenSockets(int pid);
// Whether some process listens on TCP port port (IPv4 or IPv6).
bool Listening(uint16_t port);
// Connections that wait in the accept queues of the listeners on port; -1
// when none listens.
int AcceptQueue(uint16_t port);

// A TCP server with its own thread. Each accepted connection is served by a
// task of its own, which also learns the connection's number (0 for the first).
class Target {
public:
    using Serve = std::function<asio::awaitable<void>(asio::ip::tcp::socket, size_t)>;
    enum class Kind {
        echo,        // writes back what it reads
        sink,        // accepts and never reads
        closeAtOnce  // closes every connection as soon as it is accepted
    };
    explicit Target(Kind kind);
    explicit Target(Serve serve, const std::string& host = "127.0.0.1", uint16_t port = 0);
    ~Target();

    uint16_t Port() const { return port_; }
    std::string Addr() const { return host_ + ":" + std::to_string(port_); }
    size_t Accepted() const { return accepted_.load(); }

private:
    asio::io_context io_;
    std::string host_;
    asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::atomic<size_t> accepted_{0};
    std::thread thread_;
};

// What a reader of a connection got: every byte until its reading ended, and
// the error that ended it (Asio's eof for an end of input).
struct Received {
    std::vector<std::byte> got;
    boost::system::error_code end;
};
asio::awaitable<Received> ReadToEnd(asio::ip::tcp::socket& s);

// Waits until a connection whose input has already ended fails, and tells
// whether it failed by a reset. Once the peer's FIN has come, reads only ever
// report the end; the system then reports a later reset as a broken pipe.
asio::awaitable<bool> ResetAfterEnd(asio::ip::tcp::socket& s);

// Writes back what it reads, through a buffer of bufSize bytes, until the peer goes.
asio::awaitable<void> ServeEcho(asio::ip::tcp::socket s, size_t bufSize = 64 * 1024);

// Sends data to 127.0.0.1:port while reading as many bytes back; true when
// they came back exactly (an echo target behind the port).
asio::awaitable<bool> EchoThrough(uint16_t port, std::vector<std::byte> data);

// JSON configurations for the tunnel binary. extra is more members as JSON
// text, each after a comma, e.g. R"(, "Cipher": "aes-128-gcm")".
std::string ServerJson(uint16_t serverPort, std::string_view extra = "");
struct ServiceEntry {
    uint16_t local;      // port on 127.0.0.1
    std::string remote;  // host:port
};
std::string ClientJson(uint16_t serverPort, const std::vector<ServiceEntry>& services, std::string_view extra = "");

// What one local connection to an echo target saw: every byte it read, and
// whether it read all.
struct Transfer {
    bool done = false;
    bool complete = false;  // every byte came back
    bool intact = true;     // what came back equals the prefix of what was sent
    size_t received = 0;
};

// Sends data through the local port 127.0.0.1:port to an echo target and
// reads the echo until all came back or the connection ended.
asio::awaitable<void> EchoTransfer(uint16_t port, std::vector<std::byte> data, Transfer& t);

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
