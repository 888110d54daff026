// One end of a multiplexed connection: owns the byte connection, runs the
// receive, writer and keepalive tasks, and keeps the table of its streams.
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
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vorl/cipher.hpp"
#include "vorl/const.hpp"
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
using SessionResult = boost::system::result<std::shared_ptr<Session>>;

class Session : public std::enable_shared_from_this<Session> {
public:
    using Socket = asio::generic::stream_protocol::socket;

    Session(std::shared_ptr<Config> config, Link conn, bool client);
    ~Session();

    asio::awaitable<StreamResult> OpenStream();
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
    bool RemoteGoAway() const { return remoteGoAway_.load(std::memory_order_relaxed) != 0; }
    // Makes the session close itself once the peer has sent go-away and no
    // stream is left: for a session that only opens streams, which has no use
    // after that. Call on the session's executor before any frame arrives.
    void CloseWhenGoneAwayAndIdle() { closeWhenGoneAway_ = true; }
    // The reason the session ended; meaningful once IsClosed.
    error_code ShutdownErr() const { return shutdownErr_; }
    size_t NumStreams() const { return streams_.size(); }
    asio::any_io_executor GetExecutor() { return conn_.get_executor(); }
    const std::shared_ptr<Config>& GetConfig() const { return config_; }

private:
    friend class Stream;
    friend struct SessionTestAccess;
    friend std::shared_ptr<Session> newSession(std::shared_ptr<Config>, Link, bool);

    void start();
    void closeNow();
    void exitErr(error_code ec);

    // Send path.
    asio::awaitable<error_code> waitForSendErr(const std::shared_ptr<Frame>& f);
    asio::awaitable<error_code> sendNoWait(const header& hdr);
    // Queues a frame without waiting for its write; when the queue is full a
    // short task of its own waits for room (logging failMsg and the error when
    // none comes in time).
    void sendDetached(const std::shared_ptr<Frame>& f, const char* failMsg);
    asio::awaitable<error_code> waitForRoom(Signal& s, Clock::time_point deadline);
    void enqueue(const std::shared_ptr<Frame>& f);
    // Frame records for reuse. A sender takes one per frame and hands it back
    // once written; the writer hands back those that nobody waits for. An idle
    // stream then holds none, and steady sending allocates none.
    std::shared_ptr<Frame> takeFrame();
    void recycleFrame(std::shared_ptr<Frame> f);
    void finishFrame(Frame& f, error_code ec);
    // Buffers of the queued frames' unwritten bytes, in queue order.
    size_t gather(std::span<asio::const_buffer> bufs) const;
    // Accounts n written bytes to the queued frames, finishing the complete ones.
    void consume(size_t n);
    asio::awaitable<void> send();
    asio::awaitable<void> keepalive();
    header goAway(uint32_t reason);

    // Receive path.
    asio::awaitable<void> recv();
    asio::awaitable<error_code> recvLoop();
    // Says so when what came in place of a frame header starts a TLS record.
    void logIfTls(std::span<const uint8_t> received);
    asio::awaitable<error_code> handleStreamMessage(const header& hdr);
    asio::awaitable<error_code> handlePing(const header& hdr);
    asio::awaitable<error_code> answerPing(uint32_t id);
    asio::awaitable<error_code> handleGoAway(const header& hdr);
    asio::awaitable<error_code> incomingStream(uint32_t id);
    void closeStream(uint32_t id);
    void establishStream(uint32_t id);
    // Undoes the registration of a stream whose open or accept failed.
    void abandonStream(const Stream& s);
    void releaseSynSlot(const char* logIfNone);
    void closeIfGoneAwayAndIdle();
    asio::awaitable<void> goAwayThenClose();

    // Buffered reading of the connection.
    asio::awaitable<error_code> readFull(std::span<uint8_t> dst, size_t* got = nullptr);
    asio::awaitable<error_code> discard(size_t n);

    CipherResult newCipher(uint32_t id);
    std::shared_ptr<Stream> findStream(uint32_t id);

    std::atomic<int32_t> remoteGoAway_{0};
    std::atomic<int32_t> localGoAway_{0};
    std::atomic<uint32_t> nextStreamID_;
    const std::shared_ptr<Config> config_;
    Logger logger_;
    Link conn_;

    // Read buffer of the receive loop.
    std::array<uint8_t, 4096> rbuf_{};
    size_t rpos_ = 0;
    size_t rend_ = 0;
    // The error that ended the connection's input, once a read has failed.
    error_code readErr_;
    // Data bytes received since the receive loop last let readers run.
    static constexpr size_t readerTurn = 128 * 1024;
    size_t sinceReaderTurn_ = 0;

    std::unordered_map<uint32_t, std::shared_ptr<Signal>> pings_;
    uint32_t pingID_ = 0;
    // Replies to the peer's pings in the send queue, which they may fill
    // beyond its capacity (see answerPing).
    static constexpr size_t maxQueuedPingReplies = 64;
    size_t queuedPingReplies_ = 0;

    std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
    std::unordered_set<uint32_t> inflight_;
    // The SYN semaphore: opens in flight, at most AcceptBacklog.
    int64_t synInflight_ = 0;
    WaitList synWaiters_;

    std::deque<std::shared_ptr<Stream>> acceptQueue_;
    WaitList acceptWaiters_;

    static constexpr size_t sendQueueCapacity = 64;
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
