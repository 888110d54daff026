// The options of every TCP connection, host:port text, and a shared reference
// that threads replace; the logger too, for the callers that take it from here.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include "vorl/error.hpp"
#include "vorl/log.hpp"

namespace vorl {

// Options of every TCP connection made or accepted: Nagle off, keep-alive
// probes after 15 s idle, then every 15 s, 9 of them. Stops at the first
// option that can't be set and returns its error.
error_code SetTcpOptions(boost::asio::ip::tcp::socket& socket);
// The same on a descriptor: a listening socket passes them on to every
// connection it accepts.
error_code SetTcpOptions(int fd);

// The parts of "host:port" text; brackets around the host are removed and
// remembered.
struct HostPort {
    std::string host;
    std::string port;
    bool bracketed = false;
};

error_code SplitHostPort(std::string_view text, HostPort& out);

// Of several resolved endpoints: the first IPv4 one, or the first IPv6 one when
// wantIPv6; the first of all when none has the wanted family. Needs a non-empty range.
boost::asio::ip::tcp::endpoint ChooseEndpoint(const boost::asio::ip::tcp::resolver::results_type& results,
                                              bool wantIPv6);

// A shared reference that threads read and replace concurrently. A mutex
// rather than this compiler's std::atomic<std::shared_ptr>, whose internal
// lock the thread sanitizer cannot follow; the lock is held only to copy or
// swap the reference.
template <typename T>
class SharedCell {
public:
    std::shared_ptr<T> load() const {
        std::lock_guard guard(mu_);
        return ptr_;
    }
    void store(std::shared_ptr<T> p) {
        {
            std::lock_guard guard(mu_);
            ptr_.swap(p);
        }
        // The old reference is dropped here, outside the lock.
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<T> ptr_;
};

}  // namespace vorl
