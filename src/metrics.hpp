// What the process counts for operators, and the HTTP endpoint that shows it
// in the Prometheus text format (/metrics) beside a health check (/healthz).
//
// Counting must not slow the relay: every figure is a relaxed atomic that the
// hot path adds to without a lock; a scrape reads them all.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include "error.hpp"

#include "vorl/mux.hpp"

namespace tunnel {

class Counter {
public:
    void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> v_{0};
};

class Gauge {
public:
    void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
    int64_t Get() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> v_{0};
};

// Observations in fixed buckets of seconds, cumulative on output.
class Histogram {
public:
    static constexpr std::array<double, 14> bounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,    0.25,  0.5,    1,     2.5,  5,     10};
    void Observe(std::chrono::nanoseconds d);
    // Appends the family's sample lines (name_bucket, name_sum, name_count).
    void Render(std::string& out, const std::string& name) const;

private:
    std::array<std::atomic<uint64_t>, bounds.size() + 1> counts_{};  // the last is +Inf
    std::atomic<uint64_t> sumNanos_{0};
};

// Bytes relayed one way and the other: towards the target (what the
// application sent) and back from it.
struct RelayBytes {
    Counter toTarget;
    Counter fromTarget;
};

// Why a session's handshake failed; the label values of that family.
// unknownName: a client named itself with a name the clients file lacks.
enum class HandshakeFailure { timeout, protocol, authentication, other, unknownName };
constexpr size_t handshakeFailureKinds = 5;

// Why a client's dial of one server failed; the label values of that family.
enum class DialFailure { resolve, refused, unreachable, timeout, closed, authentication, tls, protocol, other };
constexpr size_t dialFailureKinds = 9;

// Where a local connection of a client found no stream to the server.
enum class OpenFailure {
    pool,    // no pool could be made: no server host resolved
    open,    // the pool opened none: no session could be dialled, or the session refused the stream
    target,  // the target did not resolve on this host
    gaveUp,  // the application closed its connection while the open waited for a dial
};
constexpr size_t openFailureKinds = 4;

// The server's figures of one named client.
struct ClientFigures {
    Gauge sessionsOpen;
    Counter streamsOpened;
    RelayBytes bytes;
};

class Metrics {
public:
    Metrics();

    Gauge sessionsOpen;
    Gauge streamsOpen;
    Counter streamsOpened;
    Counter targetDialFailures;
    Counter whiteListRefusals;
    Counter poolRedials;
    std::array<Counter, handshakeFailureKinds> handshakeFailures;
    std::array<Counter, dialFailureKinds> serverDialFailures;
    std::array<Counter, openFailureKinds> streamOpenFailures;
    Histogram keepaliveRtt;
    // Set when a client's dial failed on every server it tried, or no pool
    // could be made; cleared when a dial makes a session. Never set in server
    // mode.
    std::atomic<bool> serversUnreachable{false};

    // The server's bytes, unlabelled: one label per target would be unbounded.
    RelayBytes& ServerBytes() { return server_; }
    // The bytes of the client service listening on localAddr; made on first
    // request (at start-up), the same record afterwards.
    RelayBytes& ServiceBytes(const std::string& localAddr);
    // The figures of the named client; made on first request (a name from
    // the clients file), the same record afterwards, also once the client
    // has left the file.
    ClientFigures& Client(const std::string& name);

    // Every family in the text exposition format 0.0.4.
    std::string Render() const;

private:
    RelayBytes server_;
    mutable std::mutex servicesLock_;  // held only to add or walk the list, never while counting
    std::deque<std::pair<std::string, RelayBytes>> services_;
    mutable std::mutex clientsLock_;  // held only to add or walk the list, never while counting
    std::deque<std::pair<std::string, ClientFigures>> clients_;
    double startTime_;  // of the process, in seconds since the epoch
};

// The metrics of this process.
Metrics& ProcessMetrics();

// Counts what the sessions of a mux Config do into ProcessMetrics().
std::shared_ptr<vorl::SessionObserver> MetricsObserver();

// Counts a failed session handshake by its kind.
void CountHandshakeFailure(const error_code& ec);

// The kind of a failed dial of a server: its connect, TLS handshake, session
// set-up or first ping.
DialFailure ClassifyDialFailure(const error_code& ec);

// Whether the process is healthy: every listener of the mode is up and, in
// client and redirect mode, the servers were not found unreachable.
bool Healthy();

// Serves GET /metrics and GET /healthz (200 while Healthy(), 503 otherwise)
// on the acceptor until the process ends. Each connection is served by a task
// of its own; a request must arrive within 10 s.
boost::asio::awaitable<void> ServeMetrics(boost::asio::ip::tcp::acceptor acceptor);

}  // namespace tunnel
