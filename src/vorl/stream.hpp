// One multiplexed byte stream inside a session.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vorl/conn.hpp"
#include "vorl/const.hpp"
#include "vorl/wait.hpp"

namespace vorl {

class Cipher;
class Session;
struct Frame;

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

// Received plaintext not yet read. The session's receive loop appends through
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

    // Public for the block cache in stream.cpp.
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

class Stream : public Conn, public std::enable_shared_from_this<Stream> {
public:
    Stream(std::shared_ptr<Session> session, uint32_t id, streamState state, std::unique_ptr<Cipher> cipher);
    ~Stream() override;

    uint32_t StreamID() const { return id_; }
    streamState State() const { return state_; }

    // Conn
    asio::awaitable<IoResult> Read(std::span<std::byte> buf) override;
    asio::awaitable<IoResult> Write(std::span<const std::byte> buf) override;
    asio::awaitable<void> WaitReadable() override;
    // Sends FIN. Reading goes on until the peer's FIN (or RST).
    void Close() override;
    void CloseWrite() override { Close(); }
    // Sends RST and leaves the session's table; Read and Write then fail with
    // "connection reset".
    void Abort() override;
    // Tells of a reset by the peer, or of the session's end before the peer's FIN.
    void WatchFailure(std::function<void()> onFailure) override;
    void SetReadDeadline(Clock::time_point t) override { readDeadline_ = t; }
    void SetWriteDeadline(Clock::time_point t) override { writeDeadline_ = t; }
    asio::any_io_executor GetExecutor() override;

private:
    friend class Session;
    friend struct StreamTestAccess;

    uint16_t sendFlags();
    // The window this end may grant now: max less what is buffered or still owed.
    uint32_t grantableWindow() const;
    // Whether sendWindowUpdate would send a frame: half the largest window can
    // be granted, or the stream's first frame (SYN or ACK) is still to go.
    bool windowUpdateDue() const;
    asio::awaitable<error_code> sendWindowUpdate();
    void sendClose();  // queues the FIN; its outcome is not waited for
    // The session has ended: no frame will come any more.
    void forceClose();
    // Whether the peer may still send: its FIN, a reset or the session's end has not come yet.
    bool inputOpen() const;
    error_code processFlags(uint16_t flags);
    void notifyWaiting();
    // Posts the watcher of failures, once.
    void tellFailure();
    asio::awaitable<IoResult> write(std::span<const std::byte> buf);
    // Receive side, called by the session's receive loop.
    asio::awaitable<error_code> readData(const header& hdr, uint16_t flags);
    error_code incrSendWindow(const header& hdr, uint16_t flags);

    uint32_t recvWindow_ = initialStreamWindow;
    uint32_t sendWindow_ = initialStreamWindow;
    const uint32_t id_;
    const std::shared_ptr<Session> session_;
    streamState state_;
    // The session ended before the peer ended its output: what was buffered is
    // read, then Read fails with "connection reset" rather than the end of input.
    bool inputLost_ = false;
    RecvBuffer recvBuf_;
    AsyncMutex sendLock_;
    Notify recvNotify_;
    Notify sendNotify_;
    std::function<void()> onFailure_;  // empty unless watched and not yet told
    Clock::time_point readDeadline_{};
    Clock::time_point writeDeadline_{};
    std::unique_ptr<Cipher> cipher_;
    std::vector<uint8_t> sealBuf_;
    const uint32_t maxHeaderLength_ = maxFrameLength;
};

}  // namespace vorl
