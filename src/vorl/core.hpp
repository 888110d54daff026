// The multiplexing protocol of one session, without I/O: the frame codec, the
// table of streams with their windows and half-close states, the bounds on
// opens in flight and on the accept queue, ping bookkeeping and go-away.
//
// It is fed the bytes that arrived, in pieces of any size, and says what to
// do: a frame to send before more input is fed (a reply), the error that ends
// the session, the streams whose readers, writers or failure watchers must
// look again, and a few session-wide events. It neither waits nor writes; the
// session's I/O shell does both. Not thread-safe: one session, one thread
// (RemoteGoAway and LocalGoAway excepted).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorl/cipher.hpp"
#include "vorl/const.hpp"
#include "vorl/error.hpp"
#include "vorl/mux.hpp"
#include "vorl/log.hpp"

namespace vorl {

// The numbers appear in a log line.
enum class streamState : int {
    stateInit = 0,
    stateSynSent = 1,
    stateSynReceived = 2,
    stateEstablished = 3,
    stateLocalClosed = 4,
    stateRemoteClosed = 5,
    stateClosed = 6,
    stateReset = 7,
};

// Received plaintext not yet read. The receive side appends through
// Prepare/Commit while a reader takes bytes out from the front.
//
// The bytes live in a list of blocks: appending never moves what is buffered
// and nothing is zero-filled. A block is given back once it has been read out,
// so a drained stream holds no memory. Blocks up to 64 KiB come in power-of-two
// sizes from 1 KiB (plus slack for a sealed frame's tag) and are reused; a
// larger frame gets a block of its own size. A frame that arrives behind unread
// bytes gets at least 4 KiB, which the small frames after it share: a window
// full of tiny frames costs at most about twice the window.
class RecvBuffer {
public:
    RecvBuffer() = default;
    RecvBuffer(const RecvBuffer&) = delete;
    RecvBuffer& operator=(const RecvBuffer&) = delete;
    ~RecvBuffer();

    size_t Len() const { return len_; }
    // Room for n more bytes after the buffered ones, valid until Commit.
    std::span<uint8_t> Prepare(size_t n);
    void Commit(size_t n);
    size_t ReadInto(std::span<std::byte> out);
    bool Allocated() const { return head_ != nullptr; }

    // Public for the block cache in core.cpp.
    struct Block {
        Block* next;
        size_t cap;
        size_t r;    // read position
        size_t w;    // end of the committed bytes
        int sizeClass;  // index of a standard size, or -1
        uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
    };

private:
    void freeAll();

    Block* head_ = nullptr;
    Block* tail_ = nullptr;
    Block* fresh_ = nullptr;  // a new block whose room is handed out; joins the list on Commit
    size_t len_ = 0;
    bool preparing_ = false;  // the tail's room is handed out and awaits its Commit
};

// What happens to a stream's half-close state.
enum class StreamEvent : uint8_t {
    firstFrame,  // this end sends a frame: the first one carries SYN (opener) or ACK (acceptor)
    localFin,    // this end ends its output
    localReset,  // this end aborts
    peerAck,
    peerFin,
    peerReset,
    sessionEnd,  // no frame will come any more
};

// The effect of one event on a stream in one state.
struct Transition {
    streamState to;
    uint16_t flags = 0;    // flags of the frame this end sends for the event
    bool send = false;     // localFin and localReset: a frame goes out
    bool leave = false;    // the stream leaves the session's table
    bool wake = false;     // its readers and writers look again
    bool fail = false;     // its failure watcher is told (sessionEnd: the input was cut off)
    bool refused = false;  // the event is not allowed in this state
};

// The one place where a stream's state changes.
Transition StreamTransition(streamState from, StreamEvent ev);

// Marks a stream collects until the shell passes them on to its handle.
constexpr uint8_t wakeRecv = 1;
constexpr uint8_t wakeSend = 2;
constexpr uint8_t wakeFail = 4;

// The handle of a stream, told of the marks its record collected.
class StreamListener {
public:
    virtual void Woken(uint8_t marks) = 0;
    // The session's context is going before the stream's input has ended:
    // callbacks parked on the stream go with it, as pending waits would.
    virtual void DropParked() = 0;

protected:
    ~StreamListener() = default;
};

// One stream's protocol state. The session's table holds it while the stream
// is open; the stream's handle holds it for as long as the handle lives, so
// that what was buffered stays readable after the stream left the table.
struct StreamRecord : std::enable_shared_from_this<StreamRecord> {
    StreamRecord(uint32_t streamID, streamState initial, std::unique_ptr<Cipher> c);
    ~StreamRecord();
    StreamRecord(const StreamRecord&) = delete;
    StreamRecord& operator=(const StreamRecord&) = delete;

    // Whether the peer may still send: its FIN, a reset or the session's end has not come yet.
    bool InputOpen() const;

    const uint32_t id;
    streamState state;
    // The session ended before the peer ended its output: what was buffered is
    // read, then Read fails with "connection reset" rather than the end of input.
    bool inputLost = false;
    uint8_t marks = 0;  // wake marks not yet passed on
    uint32_t recvWindow = initialStreamWindow;
    uint32_t sendWindow = initialStreamWindow;
    RecvBuffer recv;
    std::unique_ptr<Cipher> cipher;
    // The handle, while one exists. Weak: the last holder of a handle may let
    // it go on any thread, while the session reads this on its own.
    std::weak_ptr<StreamListener> listener;
};

using StreamRef = std::shared_ptr<StreamRecord>;

// A frame the shell sends before it feeds more input.
struct Reply {
    enum Kind : uint8_t {
        none,
        reset,      // refuses a SYN; when it cannot be sent, that error ends the session
        goAway,     // a protocol error's go-away; the session ends with Failed() anyway
        pingReply,  // answers a ping, bounded by the shell's queue of replies
    };
    Kind kind = none;
    header hdr;
};

// Session-wide events, collected until the shell takes them.
constexpr uint8_t eventSynFreed = 1;     // an open in flight was answered or given up
constexpr uint8_t eventAcceptable = 2;   // the accept queue got a stream
constexpr uint8_t eventPingAnswered = 4; // a ping of ours was answered
constexpr uint8_t eventLeft = 8;         // a stream left the table, or the peer went away

class Core {
public:
    // The stream IDs this end opens are odd for a client, even for a server.
    Core(Config& config, bool client);
    ~Core();

    const Logger& Log() const { return logger_; }
    const Config& Settings() const { return config_; }
    bool IsClient() const { return client_; }

    // ---- receive ----

    // Takes received bytes, frames or parts of them, and returns how many it
    // used. It stops early after a frame that asks for a reply or ends the
    // session; with a reply pending, call again once it is sent (with what
    // is left, possibly nothing): the frame's handling goes on from there.
    size_t Receive(std::span<const uint8_t> in);
    // The input ended with ec (Errc::eof for a clean end): what was cut short
    // is dealt with as the session has always done, and Failed is set.
    void InputEnded(error_code ec);
    // The reply the last call asks for; cleared by taking it.
    Reply TakeReply() { return std::exchange(reply_, Reply{}); }
    // The error that ends the session; set once the input brought one.
    error_code Failed() const { return failed_; }
    // Large payloads are read straight into their stream: room for at least
    // want of the current frame's payload bytes, or nothing.
    std::span<uint8_t> DirectRoom(size_t want);
    // n bytes were read into the room DirectRoom gave.
    void DirectFilled(size_t n);

    // ---- what to pass on ----

    // Streams with marks since the last call; the shell clears the vector.
    std::vector<StreamRef>& Woken() { return woken_; }
    uint8_t TakeEvents() { return std::exchange(events_, 0); }

    // ---- streams ----

    // Applies ev to s, keeping the table and the marks in step.
    Transition Apply(StreamRecord& s, StreamEvent ev);
    // The window update a stream sends now, if one is due: half the largest
    // window can be granted, or the stream's first frame is still to go. The
    // grant is added to the receive window, the first frame's flag taken.
    bool WindowUpdate(StreamRecord& s, header& out);
    // The window this end may grant now: max less what is buffered or still owed.
    uint32_t GrantableWindow(const StreamRecord& s) const;
    // Registers a stream this end opens, in flight until its ACK.
    StreamRef Open(uint32_t id, std::unique_ptr<Cipher> cipher);
    // Takes the oldest stream of the accept queue; null when it is empty.
    StreamRef TakeAccepted();
    // Undoes the registration of a stream whose open or accept failed; false
    // when it was gone already.
    bool Abandon(const StreamRecord& s);
    // The session ends: every stream in the table gets sessionEnd, the table,
    // the accept queue and the opens in flight are emptied.
    void EndAll();
    size_t NumStreams() const { return streams_.size(); }
    std::vector<StreamRef> Streams() const;
    size_t AcceptQueued() const { return acceptQueue_.size(); }

    // The SYN semaphore: opens in flight, at most AcceptBacklog.
    bool SynSlotFree() const { return synInflight_ < config_.AcceptBacklog; }
    void TakeSynSlot() { ++synInflight_; }
    void ReleaseSynSlot(const char* logIfNone);
    int64_t SynInflight() const { return synInflight_; }
    size_t InflightCount() const { return inflight_.size(); }

    // ---- ping and go-away ----

    // A ping ID, outstanding until answered or forgotten.
    uint32_t NewPing();
    bool PingOutstanding(uint32_t id) const { return pings_.contains(id); }
    void ForgetPing(uint32_t id) { pings_.erase(id); }
    // A go-away frame with the reason; from now on this end refuses new streams.
    header GoAway(uint32_t reason);
    bool LocalGoAway() const { return localGoAway_.load(std::memory_order_relaxed); }
    bool RemoteGoAway() const { return remoteGoAway_.load(std::memory_order_relaxed); }

private:
    enum class Phase : uint8_t { header, afterSyn, payload, discard };

    void onHeader();
    void streamFrame();
    void incomingStream(uint32_t id);
    void pingFrame();
    void goAwayFrame();
    error_code processFlags(StreamRecord& s, uint16_t flags);
    void finishPayload();
    void protocolError(error_code ec);
    void logIfTls(std::span<const uint8_t> received);
    void mark(StreamRecord& s, uint8_t m);
    void leave(StreamRecord& s);
    void establish(uint32_t id);
    StreamRef find(uint32_t id);
    CipherResult newCipher(uint32_t id);

    Config& config_;
    Logger logger_;
    const bool client_;

    // Receive state.
    Phase phase_ = Phase::header;
    header hdr_;
    size_t hdrHave_ = 0;
    StreamRef target_;             // the stream the payload goes to
    std::span<uint8_t> room_;      // its prepared room, length of the payload
    size_t filled_ = 0;            // payload bytes in room_ so far
    uint32_t discardLeft_ = 0;     // payload bytes still to skip
    uint32_t discarded_ = 0;       // payload bytes skipped so far
    Reply reply_;
    error_code failed_;

    std::unordered_map<uint32_t, StreamRef> streams_;
    std::unordered_set<uint32_t> inflight_;
    int64_t synInflight_ = 0;
    std::deque<StreamRef> acceptQueue_;
    std::unordered_set<uint32_t> pings_;
    uint32_t pingID_ = 0;
    std::atomic<bool> localGoAway_{false};
    std::atomic<bool> remoteGoAway_{false};

    std::vector<StreamRef> woken_;
    uint8_t events_ = 0;
};

}  // namespace vorl
