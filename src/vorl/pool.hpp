// A round-robin set of client sessions to one or more servers. Each stream
// opens on the next slot's session; a slot is dialed on its first pick and
// dialed again when its session has shut down, run out of stream IDs or
// received go-away. A slot has at most one dial in flight, which every open
// that needs the slot meanwhile waits for; a dial that takes longer than the
// dial time-out fails. Over a plain link a dial also waits for the answer to
// one ping, within the same time-out: a server that accepts and never speaks
// fails the dial, and no stream is ever handed to it.
//
// With several servers, slot i starts on server i mod n. A slot whose session
// shut down or received go-away dials the next server in the list, and a
// failed dial goes on to the one after, each server once; every such move
// waits a short back-off first. So one dead server costs only the streams that
// were on it. With one server a slot dials it once per dial, at once. A server
// whose host does not resolve when the pool is made is left out of the list.
//
// A slot's record is made on its first pick, in blocks of slotsPerBlock: a
// pool holds the blocks of the slots in use, and one pointer for every
// slotsPerBlock slots that picks can reach (at most 2^32, whatever the size).
//
// The config's observer hears of every dial: each server that failed it, and
// how the dial ended (a session, or every server tried failed).
//
// A pool is shared across threads: its slots are shared cells, and its
// lock is held only to decide what a slot holds, never while dialing.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorl/error.hpp"
#include "vorl/mux.hpp"
#include "vorl/session.hpp"
#include "vorl/stream.hpp"
#include "vorl/util.hpp"
#include "vorl/wait.hpp"

namespace vorl {

// Names the executor that a newly dialed session runs on. Called from any
// thread that opens a stream.
using ExecutorChooser = std::function<asio::any_io_executor()>;

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Completes when the caller no longer wants the stream (its application
    // went away). An open that waits for a dial races it and, when it
    // completes first, fails with Errc::gaveUp at once.
    using GiveUp = std::function<asio::awaitable<void>()>;

    static constexpr std::chrono::seconds defaultDialTimeout{10};
    // The pause before a slot dials the next server after a failure.
    static constexpr std::chrono::milliseconds defaultRedialBackoff{100};

    // A server to dial: its resolved address, and the host its address
    // named, which a TLS handshake checks when the config names none.
    struct Server {
        asio::ip::tcp::endpoint addr;
        std::string host;
    };

    // Use NewPool, which resolves the addresses and checks the size.
    Pool(std::vector<Server> servers, std::shared_ptr<Config> config, int64_t size, ExecutorChooser chooser);

    // Opens a stream on the next slot's session, dialing the slot when needed.
    // May be called from any executor, any number at once; the stream is
    // confined to its session's executor (stream->GetExecutor()).
    // The stream's first writes, when given, go out with its open (see
    // Session::OpenStream) and must stay valid until the open completes; so
    // must what watch refers to, which hears of the open's wait for room
    // among its session's unacknowledged opens, and that it waits for a dial
    // instead (false, on the caller's executor).
    asio::awaitable<StreamResult> OpenStream(GiveUp giveUp = nullptr, FirstWrites first = {},
                                             OpenWaitWatch watch = nullptr);
    // OpenStream, handing the stream out as a connection.
    asio::awaitable<boost::system::result<std::shared_ptr<Conn>>> Open(GiveUp giveUp = nullptr);

    // Closes every session in the slots that is not closed yet. Safe from any
    // thread; the slots keep their sessions, so the next pick of each dials anew.
    void Close();

    int64_t Size() const { return size_; }

    // Slot records are made this many at a time (fewer in a last, short block).
    static constexpr uint32_t slotsPerBlock = 4096;

private:
    friend struct PoolTestAccess;

    struct taken {
        uint32_t slot = 0;
        std::shared_ptr<Session> session;
        error_code err;
    };
    // An open that waits for its slot's dial; woken on its own executor.
    struct dialWaiter {
        explicit dialWaiter(const asio::any_io_executor& ex) : ex(ex), woken(ex) {}
        asio::any_io_executor ex;
        Notify woken;
    };
    // A slot's dial in flight and the opens waiting for it.
    struct dial {
        std::vector<std::shared_ptr<dialWaiter>> waiters;
        std::shared_ptr<Session> session;  // the outcome, once the dial is done
        error_code err;
    };
    // One slot: its session, read without the lock; under the lock, its dial
    // in flight (or none) and the server it dials next (an index into servers_).
    struct slot {
        SharedCell<Session> session;
        std::shared_ptr<dial> dialing;
        uint32_t server = 0;
    };
    // What a dial over the server list came to: a session, or the last
    // attempt's error; and the server of the last attempt.
    struct dialOutcome {
        std::shared_ptr<Session> session;
        error_code err;
        uint32_t server = 0;
    };

    // A usable session for the next slot (advance) or for the given slot.
    asio::awaitable<taken> takeSession(bool advance, uint32_t slot, const GiveUp& giveUp,
                                       const OpenWaitWatch& watch);
    // Joins the slot's dial, starting one when none is in flight, and waits
    // for its outcome (or for giveUp).
    asio::awaitable<taken> waitForDial(uint32_t slot, const GiveUp& giveUp, const OpenWaitWatch& watch);
    // Dials a fresh session for the slot on an executor from chooser_,
    // starting with server first (after the back-off when backoff); the
    // outcome goes into the slot and to the dial's waiters.
    void startDial(uint32_t slot, std::shared_ptr<dial> d, uint32_t first, bool backoff);
    // Tries the servers in turn from first, each once, until one gives a session.
    asio::awaitable<dialOutcome> dialFrom(uint32_t first, bool backoff);
    void finishDial(uint32_t slot, dial& d, dialOutcome outcome);

    // The slot's record, or null while its block is not made. Takes no lock.
    slot* findSlot(uint32_t i) const;
    // The slot's record, making its block when needed. Hold lock_.
    slot& makeSlot(uint32_t i);
    // Slots in block b.
    uint32_t blockLength(size_t b) const;

    const int64_t size_;
    // Slots that picks can reach: size_, at most 2^32 (slot indexes are 32-bit).
    const uint64_t reachable_;
    std::atomic<uint32_t> rr_{0};
    const std::vector<Server> servers_;
    const std::shared_ptr<Config> config_;
    // Guards making blocks, writing the slots, their servers and their dials.
    std::mutex lock_;
    // Block b holds slots b * slotsPerBlock on; null until one of them is
    // picked. Each block is made once, under lock_, and owned by made_.
    const std::unique_ptr<std::atomic<slot*>[]> blocks_;
    std::vector<std::unique_ptr<slot[]>> made_;
    const ExecutorChooser chooser_;
    std::chrono::steady_clock::duration dialTimeout_ = defaultDialTimeout;
    std::chrono::steady_clock::duration redialBackoff_ = defaultRedialBackoff;
};

// Hears of a server address whose host did not resolve: the host and the
// resolver's error.
using ResolveFailed = std::function<void(const std::string& host, error_code err)>;

// A pool of size empty slots over the servers at serverAddrs ("host:port"
// each, at least one), resolved now, asynchronously on the calling
// coroutine's executor; every later dial uses the resolved addresses. Nothing
// is dialed here. A size below 1, or an address that is not host:port, is
// refused. A host that does not resolve is told to unresolved and left out;
// when none resolves, the pool is refused with the last resolver error.
// Without a chooser, sessions run on the executor NewPool was called on.
asio::awaitable<boost::system::result<std::shared_ptr<Pool>>> NewPool(std::vector<std::string> serverAddrs,
                                                                      std::shared_ptr<Config> config, int64_t size,
                                                                      ExecutorChooser chooser = nullptr,
                                                                      ResolveFailed unresolved = nullptr);

}  // namespace vorl
