#include "vorl/stream.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <boost/asio/post.hpp>
#include <utility>

#include "vorl/cipher.hpp"
#include "vorl/session.hpp"

namespace vorl {

// ---- receive buffer ----

namespace {

using Block = RecvBuffer::Block;

// Standard block sizes: 2^k data bytes for k = 10..16, plus slack for the tag
// of a sealed frame whose plaintext is a power of two.
constexpr int minSizeShift = 10;
constexpr int sizeClasses = 7;
constexpr size_t sizeSlack = 64;
constexpr size_t classCap(int c) { return (size_t(1) << (minSizeShift + c)) + sizeSlack; }
// Blocks for frames that arrive behind unread bytes are at least this large.
constexpr size_t burstBlock = 4096;

int sizeClassOf(size_t n) {
    for (int c = 0; c < sizeClasses; c++) {
        if (n <= classCap(c)) return c;
    }
    return -1;
}

// Blocks of the standard sizes, kept for reuse by the thread that gave them
// back (a session and its streams live on one thread). A stream in full flow
// then allocates nothing per frame, and the allocator is not led to return
// memory to the system only to fault it in again for the next frame. At most
// eight blocks of each size are kept: about 1 MiB per thread.
class BlockCache {
public:
    ~BlockCache() {
        for (int c = 0; c < sizeClasses; c++) {
            while (count_[c] > 0) ::operator delete(slots_[c][--count_[c]]);
        }
    }
    Block* Take(int c) { return count_[c] > 0 ? slots_[c][--count_[c]] : nullptr; }
    bool Put(Block* b) {
        int c = b->sizeClass;
        if (c < 0 || count_[c] == perClass) return false;
        slots_[c][count_[c]++] = b;
        return true;
    }

private:
    static constexpr int perClass = 8;
    Block* slots_[sizeClasses][perClass];
    int count_[sizeClasses] = {};
};

thread_local BlockCache blockCache;

Block* newBlock(size_t n) {
    int c = sizeClassOf(n);
    Block* b = c < 0 ? nullptr : blockCache.Take(c);
    size_t cap = c < 0 ? n : classCap(c);
    if (!b) b = static_cast<Block*>(::operator new(sizeof(Block) + cap));
    *b = Block{nullptr, cap, 0, 0, c};
    return b;
}

void freeBlock(Block* b) {
    if (b && !blockCache.Put(b)) ::operator delete(b);
}

}  // namespace

RecvBuffer::~RecvBuffer() {
    freeAll();
    freeBlock(fresh_);
}

void RecvBuffer::freeAll() {
    while (head_) freeBlock(std::exchange(head_, head_->next));
    tail_ = nullptr;
}

std::span<uint8_t> RecvBuffer::Prepare(size_t n) {
    if (tail_ && tail_->cap - tail_->w >= n) {
        preparing_ = true;
        return {tail_->data() + tail_->w, n};
    }
    fresh_ = newBlock(len_ > 0 ? std::max(n, burstBlock) : n);
    return {fresh_->data(), n};
}

void RecvBuffer::Commit(size_t n) {
    if (Block* b = std::exchange(fresh_, nullptr)) {
        if (n == 0) {
            freeBlock(b);
        } else {
            b->w = n;
            (tail_ ? tail_->next : head_) = b;
            tail_ = b;
        }
    } else {
        tail_->w += n;
        preparing_ = false;
    }
    len_ += n;
    // A reader may have emptied the tail while it was being filled.
    if (len_ == 0) freeAll();
}

size_t RecvBuffer::ReadInto(std::span<std::byte> out) {
    size_t done = 0;
    while (head_ && done < out.size()) {
        Block* b = head_;
        size_t n = std::min(out.size() - done, b->w - b->r);
        std::memcpy(out.data() + done, b->data() + b->r, n);
        b->r += n;
        done += n;
        if (b->r < b->w || (b == tail_ && preparing_)) break;
        // Read out: give the block back.
        head_ = b->next;
        if (b == tail_) tail_ = nullptr;
        freeBlock(b);
    }
    len_ -= done;
    return done;
}

// ---- stream ----

Stream::Stream(std::shared_ptr<Session> session, uint32_t id, streamState state, std::unique_ptr<Cipher> cipher)
    : id_(id),
      session_(std::move(session)),
      state_(state),
      recvNotify_(session_->GetExecutor()),
      sendNotify_(session_->GetExecutor()),
      cipher_(std::move(cipher)) {}

Stream::~Stream() = default;

asio::any_io_executor Stream::GetExecutor() { return session_->GetExecutor(); }

uint16_t Stream::sendFlags() {
    switch (state_) {
    case streamState::stateInit:
        state_ = streamState::stateSynSent;
        return flagSYN;
    case streamState::stateSynReceived:
        state_ = streamState::stateEstablished;
        return flagACK;
    default:
        return 0;
    }
}

uint32_t Stream::grantableWindow() const {
    uint32_t max = session_->config_->MaxStreamWindowSize;
    // What is buffered plus what the peer may still send stays within max
    // while frames keep to the window; should it not, the grant is 0, never a
    // wrapped-around ~4 GiB that would let the peer fill memory without bound.
    uint64_t committed = uint64_t(recvBuf_.Len()) + recvWindow_;
    return committed >= max ? 0 : uint32_t(max - committed);
}

bool Stream::windowUpdateDue() const {
    uint32_t max = session_->config_->MaxStreamWindowSize;
    return grantableWindow() >= max / 2 || state_ == streamState::stateInit ||
           state_ == streamState::stateSynReceived;
}

asio::awaitable<error_code> Stream::sendWindowUpdate() {
    if (!windowUpdateDue()) co_return error_code{};
    uint32_t delta = grantableWindow();
    uint16_t flags = sendFlags();
    recvWindow_ += delta;

    auto f = session_->takeFrame();
    f->hdr.encode(typeWindowUpdate, flags, id_, delta);
    error_code ec = co_await session_->waitForSendErr(f);
    session_->recycleFrame(std::move(f));
    co_return ec;
}

void Stream::sendClose() {
    auto f = session_->takeFrame();
    f->hdr.encode(typeWindowUpdate, uint16_t(sendFlags() | flagFIN), id_, 0);
    session_->sendDetached(f, nullptr);
}

void Stream::notifyWaiting() {
    recvNotify_.Post();
    sendNotify_.Post();
}

void Stream::Close() {
    streamState was = state_;
    switch (was) {
    case streamState::stateSynSent:
    case streamState::stateSynReceived:
    case streamState::stateEstablished:
        state_ = streamState::stateLocalClosed;
        break;
    case streamState::stateRemoteClosed:
        state_ = streamState::stateClosed;
        break;
    case streamState::stateLocalClosed:
    case streamState::stateClosed:
    case streamState::stateReset:
        return;
    case streamState::stateInit:
        std::fputs("unhandled state\n", stderr);
        std::abort();
    }
    sendClose();
    notifyWaiting();
    if (was == streamState::stateRemoteClosed) session_->closeStream(id_);
}

void Stream::Abort() {
    if (state_ == streamState::stateClosed || state_ == streamState::stateReset) return;
    auto f = session_->takeFrame();
    f->hdr.encode(typeWindowUpdate, uint16_t(sendFlags() | flagRST), id_, 0);
    session_->sendDetached(f, nullptr);
    state_ = streamState::stateReset;
    notifyWaiting();
    session_->closeStream(id_);
}

void Stream::WatchFailure(std::function<void()> onFailure) {
    onFailure_ = std::move(onFailure);
    if (state_ == streamState::stateReset || inputLost_) tellFailure();
}

void Stream::tellFailure() {
    if (onFailure_) asio::post(session_->GetExecutor(), std::exchange(onFailure_, nullptr));
}

void Stream::forceClose() {
    // Input cut off before the peer's FIN is a failure, not an end.
    if (state_ != streamState::stateRemoteClosed && state_ != streamState::stateClosed) inputLost_ = true;
    state_ = streamState::stateClosed;
    notifyWaiting();
    if (inputLost_) tellFailure();
}

bool Stream::inputOpen() const {
    switch (state_) {
    case streamState::stateInit:
    case streamState::stateSynSent:
    case streamState::stateSynReceived:
    case streamState::stateEstablished:
    case streamState::stateLocalClosed:
        return true;
    default:
        return false;
    }
}

error_code Stream::processFlags(uint16_t flags) {
    bool remove = false;
    if (flags & flagACK) {
        if (state_ == streamState::stateSynSent) state_ = streamState::stateEstablished;
        session_->establishStream(id_);
    }
    if (flags & flagFIN) {
        switch (state_) {
        case streamState::stateSynSent:
        case streamState::stateSynReceived:
        case streamState::stateEstablished:
            state_ = streamState::stateRemoteClosed;
            notifyWaiting();
            break;
        case streamState::stateLocalClosed:
            state_ = streamState::stateClosed;
            remove = true;
            notifyWaiting();
            break;
        default:
            session_->logger_.Printf("[ERR] qesh: unexpected FIN flag in state {}", int(state_));
            return Errc::unexpectedFlag;
        }
    }
    if (flags & flagRST) {
        state_ = streamState::stateReset;
        remove = true;
        notifyWaiting();
        tellFailure();
    }
    if (remove) session_->closeStream(id_);
    return {};
}

// ---- data path ----

asio::awaitable<IoResult> Stream::Read(std::span<std::byte> buf) {
    // A waiting call keeps its stream alive: the caller may drop its reference
    // while the call is parked, and the session's close then wakes it.
    auto self = shared_from_this();
    IoResult r;
    for (;;) {
        if (state_ == streamState::stateReset) {
            r.ec = Errc::connectionReset;
            break;
        }
        if (recvBuf_.Len() > 0) {
            r.n = recvBuf_.ReadInto(buf);
            if (windowUpdateDue()) r.ec = co_await sendWindowUpdate();
            break;
        }
        if (inputLost_) {
            r.ec = Errc::connectionReset;
            break;
        }
        // After this end's FIN the peer may still send: only its FIN ends the input.
        if (!inputOpen()) {
            r.ec = Errc::eof;
            break;
        }
        bool token = co_await recvNotify_.Wait(readDeadline_);
        if (!token) {
            r.ec = Errc::timeout;
            break;
        }
    }
    // Another reader of this stream looks again.
    recvNotify_.Post();
    co_return r;
}

asio::awaitable<void> Stream::WaitReadable() {
    auto self = shared_from_this();
    while (recvBuf_.Len() == 0 && inputOpen()) {
        // The wait is inlined (Notify::Wait would add a coroutine frame to
        // every idle stream). A wake without a token is taken as the deadline:
        // the Read that follows waits properly.
        if (recvNotify_.Take()) continue;
        co_await recvNotify_.Posted(readDeadline_);
        if (!recvNotify_.Take()) break;
    }
    // The token taken here belongs to the Read that follows.
    recvNotify_.Post();
}

asio::awaitable<IoResult> Stream::Write(std::span<const std::byte> buf) {
    auto self = shared_from_this();
    // Another Write of this stream is under way only rarely: then wait for it.
    if (!sendLock_.TryLock()) {
        Signal lockSignal(session_->GetExecutor());
        co_await sendLock_.Lock(lockSignal);
    }
    IoResult r;
    while (r.n < buf.size()) {
        IoResult one = co_await write(buf.subspan(r.n));
        r.n += one.n;
        if (one.ec) {
            r.ec = one.ec;
            break;
        }
    }
    sendLock_.Unlock();
    co_return r;
}

asio::awaitable<IoResult> Stream::write(std::span<const std::byte> buf) {
    for (;;) {
        if (state_ == streamState::stateLocalClosed || state_ == streamState::stateClosed) {
            co_return IoResult{0, Errc::streamClosed};
        }
        if (state_ == streamState::stateReset) co_return IoResult{0, Errc::connectionReset};

        uint32_t window = sendWindow_;
        uint32_t overhead = cipher_ ? uint32_t(cipher_->Overhead()) : 0;
        uint32_t usable = window > overhead ? window - overhead : 0;
        if (usable == 0) {
            bool token = co_await sendNotify_.Wait(writeDeadline_);
            if (!token) co_return IoResult{0, Errc::timeout};
            continue;
        }

        uint16_t flags = sendFlags();
        uint32_t n = uint32_t(std::min<uint64_t>(usable, buf.size()));
        auto plain = std::span(reinterpret_cast<const uint8_t*>(buf.data()), n);

        uint32_t length = n;
        if (cipher_) {
            length = n + overhead;
            sealBuf_.resize(length);
            if (auto ec = cipher_->Seal(plain, sealBuf_)) co_return IoResult{0, ec};
        }
        auto f = session_->takeFrame();
        f->body = cipher_ ? std::span<const uint8_t>(sealBuf_) : plain;
        f->hdr.encode(typeData, flags, id_, length);
        error_code ec = co_await session_->waitForSendErr(f);
        session_->recycleFrame(std::move(f));
        // The sealed buffer is kept while frames of about its size follow one
        // another; a much smaller frame ends the run, so a stream that has
        // gone idle after a transfer holds none.
        if (length < sealBuf_.capacity() / 2) std::vector<uint8_t>().swap(sealBuf_);
        if (ec) co_return IoResult{0, ec};
        sendWindow_ -= length;
        co_return IoResult{n, {}};
    }
}

asio::awaitable<error_code> Stream::readData(const header& hdr, uint16_t flags) {
    if (auto ec = processFlags(flags)) co_return ec;
    uint32_t length = hdr.Length();
    if (length == 0) co_return error_code{};
    if (length > maxHeaderLength_) co_return Errc::frameTooBig;

    // A peer that keeps to the window never sends more than it; one that
    // does is refused before its payload is read, so that nothing beyond the
    // window is ever buffered.
    if (recvWindow_ < length) {
        session_->logger_.Printf("[ERR] qesh: receive window exceeded (stream: {}, remain: {}, recv: {})", id_,
                                 recvWindow_, length);
        co_return Errc::recvWindowExceeded;
    }

    auto dst = recvBuf_.Prepare(length);
    size_t got = 0;
    error_code ec = co_await session_->readFull(dst, &got);
    if (cipher_) {
        size_t plainLen = 0;
        if (!ec) ec = cipher_->Open(dst, plainLen);
        recvBuf_.Commit(ec ? 0 : plainLen);
    } else {
        // Bytes that arrived before the input ended stay readable.
        recvBuf_.Commit(got);
        if (ec == Errc::eof || ec == Errc::unexpectedEof) ec = {};
    }
    if (ec) {
        if (!session_->shutdown_) {
            session_->logger_.Printf("[ERR] qesh: Failed to read stream data: {}", ErrorText(ec));
        }
        co_return ec;
    }
    recvWindow_ -= length;
    recvNotify_.Post();
    co_return error_code{};
}

error_code Stream::incrSendWindow(const header& hdr, uint16_t flags) {
    if (auto ec = processFlags(flags)) return ec;
    const uint32_t delta = hdr.Length();
    // Only a broken peer grants a window beyond 2^32-1 bytes; wrapping around
    // would shrink the window instead.
    if (delta > UINT32_MAX - sendWindow_) {
        session_->logger_.Printf("[ERR] qesh: send window overflow (stream: {}, window: {}, delta: {})", id_,
                                 sendWindow_, delta);
        return Errc::sendWindowOverflow;
    }
    sendWindow_ += delta;
    sendNotify_.Post();
    return {};
}

}  // namespace vorl
