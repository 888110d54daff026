// A round-robin set of client sessions to one server. Each stream opens on the
// next slot's session; a slot is dialed on its first pick and dialed again
// when its session has shut down or run out of stream IDs.
//
// A pool is shared across threads: its slots are shared cells, and its
// lock is held only to decide what a slot holds, never while dialing.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "vorl/mux.hpp"
#include "vorl/session.hpp"
#include "vorl/stream.hpp"
#include "vorl/util.hpp"

namespace vorl {

// Names the executor that a newly dialed session runs on. Called from any
// thread that opens a stream.
using ExecutorChooser = std::function<asio::any_io_executor()>;

// NewPool's own error; address and resolution errors come back as
// SplitHostPort and the resolver give them.
enum class PoolErrc {
    sizeTooSmall = 1,
};

const std::error_category& poolCategory();
std::error_code make_error_code(PoolErrc e);

class Pool {
public:
    using StreamResult = std::pair<std::shared_ptr<Stream>, std::error_code>;

    // Use NewPool, which resolves the address and checks the size.
    Pool(asio::ip::tcp::endpoint targetAddr, std::shared_ptr<Config> config, int64_t size,
         ExecutorChooser chooser);

    // Opens a stream on the next slot's session, dialing the slot when needed.
    // May be called from any executor, any number at once; the stream is
    // confined to its session's executor (stream->GetExecutor()).
    asio::awaitable<StreamResult> OpenStream();
    // OpenStream, handing the stream out as a connection.
    asio::awaitable<std::pair<std::shared_ptr<Conn>, std::error_code>> Open();

    // Closes every session in the slots that is not closed yet. Safe from any
    // thread; the slots keep their sessions, so the next pick of each dials anew.
    void Close();

    int64_t Size() const { return size_; }

private:
    friend struct PoolTestAccess;

    struct taken {
        uint32_t slot = 0;
        std::shared_ptr<Session> session;
        std::error_code err;
    };

    // A fresh client session over a new TCP connection to targetAddr_, on an
    // executor from chooser_.
    asio::awaitable<std::pair<std::shared_ptr<Session>, std::error_code>> createSession();
    // A usable session for the next slot (advance) or for the given slot.
    asio::awaitable<taken> takeSession(bool advance, uint32_t slot);

    const int64_t size_;
    std::atomic<uint32_t> rr_{0};
    const std::unique_ptr<SharedCell<Session>[]> sessions_;
    const asio::ip::tcp::endpoint targetAddr_;
    const std::shared_ptr<Config> config_;
    // Guards writing the slots and the decision to keep a fresh session.
    std::mutex lock_;
    const ExecutorChooser chooser_;
};

// A pool of size empty slots for serverAddr ("host:port"), resolved now,
// asynchronously on the calling coroutine's executor; every later dial uses the
// resolved address. Nothing is dialed here. A size below 1 is refused. Without
// a chooser, sessions run on the executor NewPool was called on.
asio::awaitable<std::pair<std::shared_ptr<Pool>, std::error_code>> NewPool(std::string serverAddr,
                                                                           std::shared_ptr<Config> config,
                                                                           int64_t size,
                                                                           ExecutorChooser chooser = nullptr);

}  // namespace vorl

template <>
struct std::is_error_code_enum<vorl::PoolErrc> : std::true_type {};
