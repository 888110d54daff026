/*
 * Turns a "host:port" text into a connected socket under one deadline. DialTarget splits the text,
 * has resolveBy produce the endpoints, then tries them one after another, racing the connect
 * against a timer. The deadline is fixed before resolution starts, so time spent on the resolver
 * is taken from what the connects have left.
 */
#include "dial.hpp"

#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "deadline.hpp"
#include "protocol.hpp"
#include "vorl/const.hpp"
#include "vorl/util.hpp"

namespace tunnel {

using vorl::Clock;
using vorl::HostPort;

namespace {

using Resolved = boost::system::result<std::vector<tcp::endpoint>>;

// Resolves host and port by the deadline; numeric text needs no resolver. The
// system's resolver can't be interrupted, so its answer goes to state shared
// with the completion handler, and a late answer is dropped there.
asio::awaitable<Resolved> resolveBy(asio::any_io_executor ex, const HostPort& hp, Clock::time_point deadline) {
    error_code notNumeric;
    uint16_t port = 0;
    const auto addr = asio::ip::make_address(hp.host, notNumeric);
    if (!notNumeric && !ParsePort(hp.port, port)) co_return std::vector{tcp::endpoint(addr, port)};

    struct Lookup {
        Lookup(const asio::any_io_executor& ex, Clock::time_point deadline) : resolver(ex), wake(ex, deadline) {}
        tcp::resolver resolver;
        asio::steady_timer wake;
        bool done = false;
        error_code ec;
        std::vector<tcp::endpoint> endpoints;
    };
    auto lookup = std::make_shared<Lookup>(ex, deadline);
    lookup->resolver.async_resolve(
        hp.host, hp.port, [lookup](error_code ec, tcp::resolver::results_type results) {
            lookup->done = true;
            lookup->ec = ec;
            for (const auto& entry : results) lookup->endpoints.push_back(entry.endpoint());
            // Ends the wait below early. The coroutine then goes by done, not by the wait's error,
            // since an answer may also arrive just as the timer expires.
            lookup->wake.cancel();
        });
    auto [waitEc] = co_await lookup->wake.async_wait(vorl::asTuple);
    // A wait that ran its full time reports no error, so ioTimeout is put in its place.
    if (!lookup->done) co_return waitEc ? waitEc : vorl::Errc::ioTimeout;
    if (lookup->ec) co_return lookup->ec;
    co_return std::move(lookup->endpoints);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TcpConn>>> DialTarget(asio::any_io_executor ex, std::string target,
                                                             std::chrono::steady_clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::string context = "dial tcp " + target;
    HostPort hp;
    if (auto ec = SplitHostPort(target, hp)) co_return InContext(context, ec);
    Resolved resolved = co_await resolveBy(ex, hp, deadline);
    if (!resolved) co_return InContext(context, resolved.error());

    // Addresses in the resolver's order; the first failure is the one reported.
    asio::steady_timer timer(ex, deadline);
    error_code firstError;
    for (const auto& ep : *resolved) {
        tcp::socket socket(ex);
        auto [order, ec, timerEc] = co_await raceTimer(socket.async_connect(ep, asio::deferred), timer);
        // Index 1 is the timer's place in the group: it ended before the connect. When a connect
        // fails first, its race cancels the wait but leaves the expiry alone, so the next attempt
        // waits for the same deadline.
        if (order[0] == 1) {
            co_return InContext(context, timerEc ? timerEc : vorl::Errc::ioTimeout);
        }
        if (!ec) {
            SetSocketOptions(socket);
            co_return std::make_shared<TcpConn>(std::move(socket));
        }
        if (!firstError) firstError = ec;
    }
    co_return InContext(context, firstError);
}

}  // namespace tunnel
