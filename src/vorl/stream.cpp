#include "vorl/stream.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorl/cipher.hpp"
#include "vorl/session.hpp"

namespace vorl {

// ---- receive buffer ----

std::span<uint8_t> RecvBuffer::Prepare(size_t n) {
    if (r_ == w_) r_ = w_ = 0;
    if (data_.size() - w_ < n) {
        if (r_ > 0 && data_.size() - (w_ - r_) >= n) {
            std::memmove(data_.data(), data_.data() + r_, w_ - r_);
            w_ -= r_;
            r_ = 0;
        } else {
            data_.resize(w_ + n);
        }
    }
    preparing_ = true;
    return {data_.data() + w_, n};
}

void RecvBuffer::Commit(size_t n) {
    w_ += n;
    preparing_ = false;
}

size_t RecvBuffer::ReadInto(std::span<std::byte> out) {
    size_t n = std::min(out.size(), Len());
    std::memcpy(out.data(), data_.data() + r_, n);
    r_ += n;
    return n;
}

void RecvBuffer::ReleaseIfDrained() {
    if (r_ != w_ || preparing_) return;
    r_ = w_ = 0;
    std::vector<uint8_t>().swap(data_);
}

// ---- stream ----

Stream::Stream(std::shared_ptr<Session> session, uint32_t id, streamState state, std::unique_ptr<Cipher> cipher)
    : id_(id),
      session_(std::move(session)),
      state_(state),
      controlFrame_(std::make_shared<Frame>(session_->GetExecutor())),
      sendFrame_(std::make_shared<Frame>(session_->GetExecutor())),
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

std::shared_ptr<Frame> Stream::controlFrame() {
    if (controlFrame_->queued) controlFrame_ = std::make_shared<Frame>(session_->GetExecutor());
    return controlFrame_;
}

asio::awaitable<std::error_code> Stream::sendWindowUpdate() {
    uint32_t max = session_->config_->MaxStreamWindowSize;
    // What is buffered plus what the peer may still send can exceed max once a
    // frame larger than the window was taken whole; the grant is then 0, not a
    // wrapped-around ~4 GiB that would let the peer fill memory without bound.
    uint64_t committed = uint64_t(recvBuf_.Len()) + recvWindow_;
    uint32_t delta = committed >= max ? 0 : uint32_t(max - committed);
    uint16_t flags = sendFlags();
    if (delta < max / 2 && flags == 0) co_return std::error_code{};
    recvWindow_ += delta;

    auto f = controlFrame();
    f->hdr.encode(typeWindowUpdate, flags, id_, delta);
    f->body = {};
    f->owned.clear();
    co_return co_await session_->waitForSendErr(f);
}

void Stream::sendClose() {
    auto f = controlFrame();
    f->hdr.encode(typeWindowUpdate, uint16_t(sendFlags() | flagFIN), id_, 0);
    f->body = {};
    f->owned.clear();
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

void Stream::forceClose() {
    state_ = streamState::stateClosed;
    notifyWaiting();
}

std::error_code Stream::processFlags(uint16_t flags) {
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
    }
    if (remove) session_->closeStream(id_);
    return {};
}

// ---- data path ----

asio::awaitable<IoResult> Stream::Read(std::span<std::byte> buf) {
    IoResult r;
    for (;;) {
        if (state_ == streamState::stateReset) {
            r.ec = Errc::connectionReset;
            break;
        }
        if (recvBuf_.Len() > 0) {
            r.n = recvBuf_.ReadInto(buf);
            recvBuf_.ReleaseIfDrained();
            r.ec = co_await sendWindowUpdate();
            break;
        }
        if (state_ == streamState::stateLocalClosed || state_ == streamState::stateRemoteClosed ||
            state_ == streamState::stateClosed) {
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
    while (recvBuf_.Len() == 0 && (state_ == streamState::stateInit || state_ == streamState::stateSynSent ||
                                   state_ == streamState::stateSynReceived ||
                                   state_ == streamState::stateEstablished)) {
        bool token = co_await recvNotify_.Wait(readDeadline_);
        if (!token) break;
    }
    // The token taken here belongs to the Read that follows.
    recvNotify_.Post();
}

asio::awaitable<IoResult> Stream::Write(std::span<const std::byte> buf) {
    Signal lockSignal(session_->GetExecutor());
    co_await sendLock_.Lock(lockSignal);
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

        if (sendFrame_->queued) sendFrame_ = std::make_shared<Frame>(session_->GetExecutor());
        Frame& f = *sendFrame_;
        f.owned.clear();
        uint32_t length = n;
        if (cipher_) {
            length = n + overhead;
            sealBuf_.resize(length);
            if (auto ec = cipher_->Seal(plain, sealBuf_)) co_return IoResult{0, ec};
            f.body = sealBuf_;
        } else {
            f.body = plain;
        }
        f.hdr.encode(typeData, flags, id_, length);
        std::error_code ec = co_await session_->waitForSendErr(sendFrame_);
        // A sealed buffer grown by a large frame is not kept for an idle stream.
        if (sealBuf_.capacity() > 64 * 1024) std::vector<uint8_t>().swap(sealBuf_);
        if (ec) co_return IoResult{0, ec};
        sendWindow_ -= length;
        co_return IoResult{n, {}};
    }
}

asio::awaitable<std::error_code> Stream::readData(const header& hdr, uint16_t flags) {
    if (auto ec = processFlags(flags)) co_return ec;
    uint32_t length = hdr.Length();
    if (length == 0) co_return std::error_code{};
    if (length > maxHeaderLength_) co_return Errc::frameTooBig;

    uint32_t counted = length;
    if (recvWindow_ < length) {
        session_->logger_.Printf("[ERR] qesh: receive window exceeded (stream: {}, remain: {}, recv: {})", id_,
                                 recvWindow_, length);
        if (recvWindow_ == 0) co_return Errc::recvWindowExceeded;
        counted = recvWindow_;
    }

    auto dst = recvBuf_.Prepare(length);
    size_t got = 0;
    std::error_code ec = co_await session_->readFull(dst, &got);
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
    recvWindow_ -= counted;
    recvNotify_.Post();
    co_return std::error_code{};
}

std::error_code Stream::incrSendWindow(const header& hdr, uint16_t flags) {
    if (auto ec = processFlags(flags)) return ec;
    sendWindow_ += hdr.Length();
    sendNotify_.Post();
    return {};
}

}  // namespace vorl
