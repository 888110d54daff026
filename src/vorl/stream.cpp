#include "vorl/stream.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "vorl/cipher.hpp"

namespace vorl {

Stream::Stream(std::shared_ptr<StreamHost> host, StreamRef record) : host_(std::move(host)), rec_(std::move(record)) {}

Stream::~Stream() = default;

asio::any_io_executor Stream::GetExecutor() { return host_->Executor(); }

void Stream::Woken(uint8_t marks) {
    if (marks & wakeRecv) {
        if (recvNotify_) recvNotify_->Post();
        // A wake that leaves the stream unreadable (this end's own FIN) keeps
        // the callback parked.
        if (whenReadable_ && readable()) asio::post(host_->Executor(), std::exchange(whenReadable_, nullptr));
    }
    if ((marks & wakeSend) && sendNotify_) sendNotify_->Post();
    if (marks & wakeFail) tellFailure();
}

void Stream::DropParked() {
    // What the callback holds may hold this stream: it goes after the member is cleared.
    auto parked = std::exchange(whenReadable_, nullptr);
}

void Stream::Close() {
    Transition t = host_->Protocol().Apply(*rec_, StreamEvent::localFin);
    if (t.refused) {
        std::fputs("unhandled state\n", stderr);
        std::abort();
    }
    if (!t.send) return;
    header h;
    h.encode(typeWindowUpdate, t.flags, rec_->id, 0);
    host_->SendDetached(h);
    host_->PassEvents();
}

void Stream::Abort() {
    Transition t = host_->Protocol().Apply(*rec_, StreamEvent::localReset);
    if (!t.send) return;
    header h;
    h.encode(typeWindowUpdate, t.flags, rec_->id, 0);
    host_->SendDetached(h);
    host_->PassEvents();
}

void Stream::WatchFailure(std::function<void()> onFailure) {
    onFailure_ = std::move(onFailure);
    if (rec_->state == streamState::stateReset || rec_->inputLost) tellFailure();
}

void Stream::tellFailure() {
    if (onFailure_) asio::post(host_->Executor(), std::exchange(onFailure_, nullptr));
}

// ---- data path ----

std::optional<IoResult> Stream::readNow(std::span<std::byte> buf) {
    StreamRecord& s = *rec_;
    if (s.state == streamState::stateReset) return IoResult{0, Errc::connectionReset};
    if (s.recv.Len() > 0) return IoResult{s.recv.ReadInto(buf), {}};
    if (s.inputLost) return IoResult{0, Errc::connectionReset};
    // After this end's FIN the peer may still send: only its FIN ends the input.
    if (!s.InputOpen()) return IoResult{0, Errc::eof};
    return std::nullopt;
}

asio::awaitable<IoResult> Stream::Read(std::span<std::byte> buf) {
    // A waiting call keeps its stream alive: the caller may drop its reference
    // while the call is parked, and the session's close then wakes it.
    auto self = shared_from_this();
    IoResult r;
    for (;;) {
        if (auto got = readNow(buf)) {
            r = *got;
            if (header h; r.n > 0 && host_->Protocol().WindowUpdate(*rec_, h)) r.ec = co_await host_->SendFrame(h, {});
            break;
        }
        // The record is looked at after every wake, so a wake before the
        // notify existed is not missed.
        if (!recvNotify_) recvNotify_ = std::make_unique<Notify>(host_->Executor());
        bool token = co_await recvNotify_->Wait(readDeadline_);
        if (!token) {
            r.ec = Errc::timeout;
            break;
        }
    }
    // Another reader of this stream looks again.
    if (recvNotify_) recvNotify_->Post();
    co_return r;
}

std::optional<IoResult> Stream::TryRead(std::span<std::byte> buf) {
    auto got = readNow(buf);
    if (header h; got && got->n > 0 && host_->Protocol().WindowUpdate(*rec_, h)) host_->SendDetached(h);
    return got;
}

void Stream::WhenReadable(std::function<void()> ready) {
    if (readable()) {
        asio::post(host_->Executor(), std::move(ready));
        return;
    }
    whenReadable_ = std::move(ready);
}

asio::awaitable<IoResult> Stream::Write(std::span<const std::byte> buf) {
    auto self = shared_from_this();
    // Another Write of this stream is under way only rarely: then wait for it.
    if (!sendLock_.TryLock()) {
        Signal lockSignal(host_->Executor());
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

IoResult Stream::TryWrite(std::span<const std::byte> buf) {
    StreamRecord& s = *rec_;
    if (auto ec = sendState()) return IoResult{0, ec};
    const size_t overhead = s.cipher ? s.cipher->Overhead() : 0;
    if (buf.empty() || buf.size() + overhead > s.sendWindow || !host_->HasRoom() || sendLock_.Locked()) return {};
    const auto plain = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    std::vector<uint8_t> body;
    header h;
    if (auto ec = makeFrame(plain, h, body)) return IoResult{0, ec};
    if (!s.cipher) body.assign(plain.begin(), plain.end());
    s.sendWindow -= uint32_t(body.size());
    host_->QueueOwned(h, std::move(body));
    return IoResult{buf.size(), {}};
}

error_code Stream::sendState() const {
    const streamState st = rec_->state;
    if (st == streamState::stateLocalClosed || st == streamState::stateClosed) return Errc::streamClosed;
    if (st == streamState::stateReset) return Errc::connectionReset;
    return {};
}

error_code Stream::makeFrame(std::span<const uint8_t> plain, header& h, std::vector<uint8_t>& sealed) {
    StreamRecord& s = *rec_;
    const uint16_t flags = host_->Protocol().Apply(s, StreamEvent::firstFrame).flags;
    size_t length = plain.size();
    if (s.cipher) {
        length += s.cipher->Overhead();
        sealed.resize(length);
        if (auto ec = s.cipher->Seal(plain, sealed)) return ec;
    }
    h.encode(typeData, flags, s.id, uint32_t(length));
    return {};
}

asio::awaitable<IoResult> Stream::write(std::span<const std::byte> buf) {
    StreamRecord& s = *rec_;
    for (;;) {
        if (auto ec = sendState()) co_return IoResult{0, ec};

        uint32_t window = s.sendWindow;
        uint32_t overhead = s.cipher ? uint32_t(s.cipher->Overhead()) : 0;
        uint32_t usable = window > overhead ? window - overhead : 0;
        if (usable == 0) {
            // The window is looked at after every wake, so a wake before
            // the notify existed is not missed.
            if (!sendNotify_) sendNotify_ = std::make_unique<Notify>(host_->Executor());
            bool token = co_await sendNotify_->Wait(writeDeadline_);
            if (!token) co_return IoResult{0, Errc::timeout};
            continue;
        }

        uint32_t n = uint32_t(std::min<uint64_t>(usable, buf.size()));
        auto plain = std::span(reinterpret_cast<const uint8_t*>(buf.data()), n);
        header h;
        if (auto ec = makeFrame(plain, h, sealBuf_)) co_return IoResult{0, ec};
        const uint32_t length = s.cipher ? uint32_t(sealBuf_.size()) : n;
        error_code ec = co_await host_->SendFrame(h, s.cipher ? std::span<const uint8_t>(sealBuf_) : plain);
        // The sealed buffer is kept while frames of about its size follow one
        // another; a much smaller frame ends the run, so a stream that has
        // gone idle after a transfer holds none.
        if (length < sealBuf_.capacity() / 2) std::vector<uint8_t>().swap(sealBuf_);
        if (ec) co_return IoResult{0, ec};
        s.sendWindow -= length;
        co_return IoResult{n, {}};
    }
}

}  // namespace vorl
