// One end of a multiplexed connection: the I/O shell around the session's
// core. It owns the byte connection and runs one reader (feeds the core what
// arrived), one writer (sends every queued frame with one write) and the
// keepalive task; the core keeps the streams and the protocol's state.
//
// A session and its streams are confined to one executor: every operation
// except Close, IsClosed and StreamIDExhausted must run there.
#pragma once

#include <atomic>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vorl/cipher.hpp"
#include "vorl/const.hpp"
#include "vorl/core.hpp"
#include "vorl/link.hpp"
#include "vorl/mux.hpp"
#include "vorl/stream.hpp"
#include "vorl/util.hpp"
#include "vorl/wait.hpp"

namespace vorl {

// One frame handed to the writer. Header and body stay intact until written:
// when the sender stops waiting first, the unwritten body is copied into owned.
struct Frame {
    explicit Frame(const asio::any_io_executor& ex) : signal(ex) {}

    header hdr;
    std::span<const uint8_t> body;
    std::vector<uint8_t> owned;
    size_t written = 0;  // bytes of header and body written so far
    bool queued = false;  // in the send queue, possibly being written
    bool pingReply = false;  // counted in the session's queuedPingReplies_ while queued
    bool done = false;
    error_code result;
    Signal signal;  // wakes the sender when done
};

class Session;
using StreamResult = boost::system::result<std::shared_ptr<Stream>>;
// Bytes a stream writes the moment it is open, each piece as one Write.
using FirstWrites = std::span<const std::span<const std::byte>>;

// Told when an open starts waiting for room among its session's
// unacknowledged opens (true), and once it no longer waits for its session
// (false): it has room, or it waits for a dial instead. Its caller may take on
// less new work while many wait; counting each open as waiting from its start
// counts those still on their way to a busy session too.
using OpenWaitWatch = std::function<void(bool waiting)>;
using SessionResult = boost::system::result<std::shared_ptr<Session>>;

class Session final : public std::enable_shared_from_this<Session>, private StreamHost {
public:
    using Socket = asio::generic::stream_protocol::socket;

    Session(std::shared_ptr<Config> config, Link conn, bool client);
    ~Session();

    // Opens a stream. The stream's first writes, when given, go out in one
    // write of the connection together with the open (as frames of their own,
    // as Write would send them); the open fails when they do. A wait for
    // room among the unacknowledged opens, and its end, are told to watch on
    // the session's executor, when given.
    asio::awaitable<StreamResult> OpenStream(FirstWrites first = {}, OpenWaitWatch watch = nullptr);
    asio::awaitable<StreamResult> AcceptStream();
    // AcceptStream, handing the stream out as a connection.
    asio::awaitable<boost::system::result<std::shared_ptr<Conn>>> Accept();
    // Round-trip time of one ping.
    asio::awaitable<boost::system::result<std::chrono::nanoseconds>> Ping();

    // Shuts the session down; safe from any thread, a second call does nothing.
    void Close();
    // Tells the peer to open no more streams (go-away, reason normal) and
    // refuses those it opens from now on; open streams go on. Safe from any
    // thread.
    void GoAway();
    bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
    bool StreamIDExhausted() const { return nextStreamID_.load(std::memory_order_relaxed) >= streamIDLimit; }
    // True once the peer sent go-away: OpenStream refuses from then on. Safe
    // from any thread.
    bool RemoteGoAway() const { return core_.RemoteGoAway(); }
    // Makes the session close itself once the peer has sent go-away and no
    // stream is left: for a session that only opens streams, which has no use
    // after that. Call on the session's executor before any frame arrives.
    void CloseWhenGoneAwayAndIdle() { closeWhenGoneAway_ = true; }
    // The reason the session ended; meaningful once IsClosed.
    error_code ShutdownErr() const { return shutdownErr_; }
    size_t NumStreams() const { return core_.NumStreams(); }
    asio::any_io_executor GetExecutor() { return conn_.get_executor(); }
    const std::shared_ptr<Config>& GetConfig() const { return config_; }

private:
    friend struct SessionTestAccess;
    friend std::shared_ptr<Session> newSession(std::shared_ptr<Config>, Link, bool);

    // StreamHost, for the streams' handles.
    asio::any_io_executor Executor() override { return conn_.get_executor(); }
    Core& Protocol() override { return core_; }
    void PassEvents() override;
    asio::awaitable<error_code> SendFrame(const header& hdr, std::span<const uint8_t> body) override;
    void SendDetached(const header& hdr) override;
    bool HasRoom() const override { return !shutdown_ && sendQueue_.size() < sendQueueCapacity; }
    void QueueOwned(const header& hdr, std::vector<uint8_t> body) override;

    void start();
    void closeNow();
    void exitErr(error_code ec);
    std::shared_ptr<Stream> newHandle(StreamRef record);

    // Send path.
    asio::awaitable<error_code> waitForSendErr(const std::shared_ptr<Frame>& f);
    // Queues a header-only frame without waiting for its write (later: as enqueue).
    asio::awaitable<error_code> sendNoWait(const header& hdr, bool later = false);
    // Queues a frame without waiting for its write; when the queue is full a
    // short task of its own waits for room (logging failMsg and the error when
    // none comes in time).
    void sendDetached(const std::shared_ptr<Frame>& f, const char* failMsg);
    asio::awaitable<error_code> waitForRoom(Signal& s, Clock::time_point deadline);
    // Queues f for the writer. Unless later, a frame that finds the queue
    // empty on a plain link with one stream is written at once.
    void enqueue(const std::shared_ptr<Frame>& f, bool later = false);
    // Frame records for reuse. A sender takes one per frame and hands it back
    // once written; the writer hands back those that nobody waits for. An idle
    // stream then holds none, and steady sending allocates none.
    std::shared_ptr<Frame> takeFrame();
    void recycleFrame(std::shared_ptr<Frame> f);
    void finishFrame(Frame& f, error_code ec);
    // Buffers of the queued frames' unwritten bytes, in queue order, up to
    // writeBatch bytes.
    size_t gather(std::span<asio::const_buffer> bufs) const;
    // Accounts n written bytes to the queued frames, finishing the complete ones.
    void consume(size_t n);
    asio::awaitable<void> send();
    asio::awaitable<void> keepalive();

    // Receive path.
    asio::awaitable<void> recv();
    asio::awaitable<error_code> recvLoop();
    // Feeds the core n received bytes of rbuf_, sending the replies it asks for.
    asio::awaitable<error_code> feed(size_t n);
    // Sends a reply of the core; an error returned ends the session.
    asio::awaitable<error_code> sendReply(const Reply& r);
    asio::awaitable<error_code> answerPing(const header& reply);
    // Undoes the registration of a stream whose open or accept failed.
    void abandonStream(const StreamRecord& s);
    void closeIfGoneAwayAndIdle();
    asio::awaitable<void> goAwayThenClose();

    std::atomic<uint32_t> nextStreamID_;
    const std::shared_ptr<Config> config_;
    Core core_;
    const Logger& logger_;
    Link conn_;

    // Read buffer of the reader: one read takes up to this much.
    static constexpr size_t readBatch = 64 * 1024;
    std::unique_ptr<uint8_t[]> rbuf_;

    WaitList pingWaiters_;
    // Replies to the peer's pings in the send queue, which they may fill
    // beyond its capacity (see answerPing).
    static constexpr size_t maxQueuedPingReplies = 64;
    size_t queuedPingReplies_ = 0;

    // Opens waiting for a SYN slot, and accepts waiting for a stream.
    WaitList synWaiters_;
    WaitList acceptWaiters_;

    static constexpr size_t sendQueueCapacity = 64;
    // One write of the writer takes at most this many bytes of queued frames
    // (the rest waits for the next write), so that one write's buffers stay
    // within what a socket takes at once and TLS seals in one batch.
    static constexpr size_t writeBatch = 256 * 1024;
    std::deque<std::shared_ptr<Frame>> sendQueue_;
    std::vector<std::shared_ptr<Frame>> spareFrames_;  // at most sendQueueCapacity
    WaitList roomWaiters_;
    Signal writerWake_;
    // A write error met outside the writer task, for the writer to report.
    error_code writeErr_;
    asio::steady_timer keepaliveTimer_;

    bool closeWhenGoneAway_ = false;
    bool closingGoneAway_ = false;
    bool recvDone_ = false;
    bool shutdown_ = false;
    std::atomic<bool> closed_{false};
    error_code shutdownErr_;
};

std::shared_ptr<Session> newSession(std::shared_ptr<Config> config, Link conn, bool client);

// A server-side session (even stream IDs) over conn. A null config means the
// defaults. On a config error no session is made and conn is left alone.
SessionResult Server(Session::Socket& conn, std::shared_ptr<Config> config = nullptr);
// A client-side session (odd stream IDs).
SessionResult Client(Session::Socket& conn, std::shared_ptr<Config> config = nullptr);

// The same over a link, plain or TLS. On a config error conn is left alone.
SessionResult Server(Link& conn, std::shared_ptr<Config> config);
SessionResult Client(Link& conn, std::shared_ptr<Config> config);

// The byte connection of a session made from a TCP socket.
Session::Socket ToSessionSocket(asio::ip::tcp::socket tcp);

}  // namespace vorl
