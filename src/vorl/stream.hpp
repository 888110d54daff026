// One multiplexed byte stream inside a session: a handle onto the stream's
// record in the session's core.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vorl/conn.hpp"
#include "vorl/const.hpp"
#include "vorl/core.hpp"
#include "vorl/wait.hpp"

namespace vorl {

// What a stream handle needs of its session: the core, and the session's send
// queue. Every call runs on the session's executor.
class StreamHost {
public:
    virtual asio::any_io_executor Executor() = 0;
    virtual Core& Protocol() = 0;
    // Passes on what the core collected: wakes marked streams, open and
    // accept waiters.
    virtual void PassEvents() = 0;
    // Queues a frame and waits until it is written; the body must stay valid
    // until then (a sender that stops waiting leaves a copy behind).
    virtual asio::awaitable<error_code> SendFrame(const header& hdr, std::span<const uint8_t> body) = 0;
    // Queues a frame whose outcome nobody waits for.
    virtual void SendDetached(const header& hdr) = 0;
    // Whether QueueOwned would find room now.
    virtual bool HasRoom() const = 0;
    // Queues a frame with the body it owns, without waiting; only with room.
    virtual void QueueOwned(const header& hdr, std::vector<uint8_t> body) = 0;

protected:
    ~StreamHost() = default;
};

class Stream final : public Conn, public StreamListener, public std::enable_shared_from_this<Stream> {
public:
    Stream(std::shared_ptr<StreamHost> host, StreamRef record);
    ~Stream() override;

    uint32_t StreamID() const { return rec_->id; }
    streamState State() const { return rec_->state; }

    // Conn
    asio::awaitable<IoResult> Read(std::span<std::byte> buf) override;
    asio::awaitable<IoResult> Write(std::span<const std::byte> buf) override;
    // Takes what the stream holds; a window update it calls for is queued
    // without waiting for its write.
    std::optional<IoResult> TryRead(std::span<std::byte> buf) override;
    // All of buf as one frame, when the window and the session's send queue
    // have room for it and no Write is under way; else nothing. The frame is
    // queued with a copy of buf (sealed, when the stream is), so buf may go
    // at once.
    IoResult TryWrite(std::span<const std::byte> buf) override;
    void WhenReadable(std::function<void()> ready) override;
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
    friend struct StreamTestAccess;

    // StreamListener
    void Woken(uint8_t marks) override;
    void DropParked() override;

    // A Read would not block: data, the end of input, or a failure.
    bool readable() const { return rec_->recv.Len() > 0 || !rec_->InputOpen(); }
    // What a Read returns now; nothing when it would wait.
    std::optional<IoResult> readNow(std::span<std::byte> buf);
    // Posts the watcher of failures, once.
    void tellFailure();
    asio::awaitable<IoResult> write(std::span<const std::byte> buf);
    // Why this end can send no more, if it cannot.
    error_code sendState() const;
    // The data frame for plain: its header (marking the stream's first frame
    // as such), and on a sealed stream the sealed body in sealed.
    error_code makeFrame(std::span<const uint8_t> plain, header& h, std::vector<uint8_t>& sealed);

    const std::shared_ptr<StreamHost> host_;
    const StreamRef rec_;
    AsyncMutex sendLock_;
    // The callback of WhenReadable while the stream is not readable: held
    // here, not in a pending wait, so that an idle stream costs the callback
    // alone. It is posted by the wake that makes the stream readable.
    std::function<void()> whenReadable_;
    // Made when a read or a write first waits: an idle stream, read and
    // written through the relay's callbacks, holds no timer.
    std::unique_ptr<Notify> recvNotify_;
    std::unique_ptr<Notify> sendNotify_;
    std::function<void()> onFailure_;  // empty unless watched and not yet told
    Clock::time_point readDeadline_{};
    Clock::time_point writeDeadline_{};
    std::vector<uint8_t> sealBuf_;
};

}  // namespace vorl
