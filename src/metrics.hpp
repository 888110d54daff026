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
enum class HandshakeFailure { timeout, protocol, authentication, other };
constexpr size_t handshakeFailureKinds = 4;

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
    Histogram keepaliveRtt;

    // The server's bytes, unlabelled: one label per target would be unbounded.
    RelayBytes& ServerBytes() { return server_; }
    // The bytes of the client service listening on localAddr; made on first
    // request (at start-up), the same record afterwards.
    RelayBytes& ServiceBytes(const std::string& localAddr);

    // Every family in the text exposition format 0.0.4.
    std::string Render() const;

private:
    RelayBytes server_;
    mutable std::mutex servicesLock_;  // held only to add or walk the list, never while counting
    std::deque<std::pair<std::string, RelayBytes>> services_;
    double startTime_;
};

// The metrics of this process.
Metrics& ProcessMetrics();

// Counts what the sessions of a mux Config do into ProcessMetrics().
std::shared_ptr<vorl::SessionObserver> MetricsObserver();

// Counts a failed session handshake by its kind.
void CountHandshakeFailure(const error_code& ec);

// Serves GET /metrics and GET /healthz (200 while every listener of the mode
// is up, 503 otherwise) on the acceptor until the process ends. Each
// connection is served by a task of its own; a request must arrive within 10 s.
boost::asio::awaitable<void> ServeMetrics(boost::asio::ip::tcp::acceptor acceptor);

}  // namespace tunnel
