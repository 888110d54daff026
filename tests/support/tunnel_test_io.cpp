/*
 * Drives an io_context one handler at a time against a deadline, and builds connected socket pairs
 * through a short-lived listener on a port the system picks.
 */
#include "support/tunnel_test_io.hpp"

namespace tunnel::test {

bool RunUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A context that ran out of work stays stopped, and would run nothing more, until it is
    // restarted.
    io.restart();
    while (!done()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= left.zero()) return false;
        if (io.run_one_for(left) == 0 && io.stopped()) {
            if (done()) break;
            return false;  // nothing left to run, and not done
        }
    }
    return true;
}

std::pair<tcp::socket, tcp::socket> LoopbackPair(asio::io_context& io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    // This can finish before accept is called, because the kernel queues the connection on the
    // listener.
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    return {std::move(client), std::move(server)};
}

}  // namespace tunnel::test
