#include "vorl/core.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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

// ---- stream states ----

Transition StreamTransition(streamState from, StreamEvent ev) {
    using S = streamState;
    Transition t{from};
    switch (ev) {
    case StreamEvent::firstFrame:
        if (from == S::stateInit) {
            t.to = S::stateSynSent;
            t.flags = flagSYN;
        } else if (from == S::stateSynReceived) {
            t.to = S::stateEstablished;
            t.flags = flagACK;
        }
        break;
    case StreamEvent::localFin:
        // The FIN is the state's next frame: from here on no SYN or ACK rides on it.
        switch (from) {
        case S::stateSynSent:
        case S::stateSynReceived:
        case S::stateEstablished:
            t = {.to = S::stateLocalClosed, .flags = flagFIN, .send = true, .wake = true};
            break;
        case S::stateRemoteClosed:
            t = {.to = S::stateClosed, .flags = flagFIN, .send = true, .leave = true, .wake = true};
            break;
        case S::stateInit:
            t.refused = true;
            break;
        default:
            break;  // closed already: nothing to send
        }
        break;
    case StreamEvent::localReset:
        if (from == S::stateClosed || from == S::stateReset) break;
        // The RST carries the first frame's flag when it is the first frame.
        t = {.to = S::stateReset,
             .flags = uint16_t(StreamTransition(from, StreamEvent::firstFrame).flags | flagRST),
             .send = true,
             .leave = true,
             .wake = true};
        break;
    case StreamEvent::peerAck:
        if (from == S::stateSynSent) t.to = S::stateEstablished;
        break;
    case StreamEvent::peerFin:
        switch (from) {
        case S::stateSynSent:
        case S::stateSynReceived:
        case S::stateEstablished:
            t.to = S::stateRemoteClosed;
            t.wake = true;
            break;
        case S::stateLocalClosed:
            t.to = S::stateClosed;
            t.wake = true;
            t.leave = true;
            break;
        default:
            t.refused = true;
            break;
        }
        break;
    case StreamEvent::peerReset:
        t = {.to = S::stateReset, .leave = true, .wake = true, .fail = true};
        break;
    case StreamEvent::sessionEnd:
        // Input cut off before the peer's FIN is a failure, not an end.
        t.to = S::stateClosed;
        t.wake = true;
        t.fail = from != S::stateRemoteClosed && from != S::stateClosed;
        break;
    }
    return t;
}

StreamRecord::StreamRecord(uint32_t streamID, streamState initial, std::unique_ptr<Cipher> c)
    : id(streamID), state(initial), cipher(std::move(c)) {}

StreamRecord::~StreamRecord() = default;

bool StreamRecord::InputOpen() const {
    switch (state) {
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

// ---- core ----

namespace {

// The start of the line that counts a kind's dropped warnings.
constexpr std::string_view warnTag = "[WARN] qesh: ";

// Errors that mean the connection went away; the input ends on them without
// a log line.
bool closedOrReset(const error_code& ec) {
    return ec == errc::operation_canceled || ec == errc::bad_file_descriptor || ec == errc::connection_reset ||
           ec == errc::connection_aborted || ec == errc::not_connected || ec == Errc::streamClosed;
}

// The start of a TLS record: content type 20 to 23, protocol version 3.x.
bool looksLikeTlsRecord(std::span<const uint8_t> b) {
    return b.size() >= 3 && b[0] >= 0x14 && b[0] <= 0x17 && b[1] == 0x03 && b[2] <= 0x04;
}

// Payload bytes are skipped in pieces of this size; where the input ends
// inside a piece the end is "unexpected", at its start a plain end.
constexpr uint32_t discardPiece = 4096;

}  // namespace

Core::Core(Config& config, bool client) : config_(config), logger_(config.LogOutput), client_(client) {}

Core::~Core() = default;

void Core::mark(StreamRecord& s, uint8_t m) {
    // The table may let go of the record before the marks are passed on.
    if (s.marks == 0) woken_.push_back(s.shared_from_this());
    s.marks |= m;
}

StreamRef Core::find(uint32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

CipherResult Core::newCipher(uint32_t id) {
    if (config_.CipherType.empty()) return std::unique_ptr<Cipher>();
    return NewBlockCipher(config_.CipherType, config_.getKey(), id);
}

Transition Core::Apply(StreamRecord& s, StreamEvent ev) {
    const streamState from = s.state;
    Transition t = StreamTransition(from, ev);
    if (t.refused) return t;
    s.state = t.to;
    if (ev == StreamEvent::sessionEnd && t.fail) s.inputLost = true;
    uint8_t m = 0;
    if (t.wake) m |= wakeRecv | wakeSend;
    if (t.fail) m |= wakeFail;
    // Marks first: the record may leave the table next.
    if (m) mark(s, m);
    if (t.leave) leave(s);
    return t;
}

void Core::leave(StreamRecord& s) {
    if (inflight_.erase(s.id)) ReleaseSynSlot("[ERR] qesh: SYN tracking out of sync");
    if (auto it = streams_.find(s.id); it != streams_.end() && it->second.get() == &s) streams_.erase(it);
    events_ |= eventLeft;
}

void Core::ReleaseSynSlot(const char* logIfNone) {
    if (synInflight_ > 0) {
        --synInflight_;
        events_ |= eventSynFreed;
    } else if (logIfNone) {
        logger_.Print(logIfNone);
    }
}

void Core::establish(uint32_t id) {
    if (!inflight_.erase(id)) {
        logger_.Print("[ERR] qesh: established stream without inflight SYN (no tracking entry)");
    }
    ReleaseSynSlot("[ERR] qesh: established stream without inflight SYN (didn't have semaphore)");
}

uint32_t Core::GrantableWindow(const StreamRecord& s) const {
    uint32_t max = config_.MaxStreamWindowSize;
    // What is buffered plus what the peer may still send stays within max
    // while frames keep to the window; should it not, the grant is 0, never a
    // wrapped-around ~4 GiB that would let the peer fill memory without bound.
    uint64_t committed = uint64_t(s.recv.Len()) + s.recvWindow;
    return committed >= max ? 0 : uint32_t(max - committed);
}

bool Core::WindowUpdate(StreamRecord& s, header& out) {
    const bool due = GrantableWindow(s) >= config_.MaxStreamWindowSize / 2 || s.state == streamState::stateInit ||
                     s.state == streamState::stateSynReceived;
    if (!due) return false;
    uint32_t delta = GrantableWindow(s);
    uint16_t flags = Apply(s, StreamEvent::firstFrame).flags;
    s.recvWindow += delta;
    out.encode(typeWindowUpdate, flags, s.id, delta);
    return true;
}

StreamRef Core::Open(uint32_t id, std::unique_ptr<Cipher> cipher) {
    auto s = std::make_shared<StreamRecord>(id, streamState::stateInit, std::move(cipher));
    streams_[id] = s;
    inflight_.insert(id);
    return s;
}

StreamRef Core::TakeAccepted() {
    if (acceptQueue_.empty()) return nullptr;
    auto s = std::move(acceptQueue_.front());
    acceptQueue_.pop_front();
    return s;
}

bool Core::Abandon(const StreamRecord& s) {
    // Gone already: reset by the peer meanwhile, or the session has closed.
    auto it = streams_.find(s.id);
    if (it == streams_.end() || it->second.get() != &s) return false;
    leave(*it->second);
    return true;
}

std::vector<StreamRef> Core::Streams() const {
    std::vector<StreamRef> all;
    all.reserve(streams_.size());
    for (const auto& [id, s] : streams_) all.push_back(s);
    return all;
}

void Core::EndAll() {
    acceptQueue_.clear();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
        Transition t = StreamTransition(s->state, StreamEvent::sessionEnd);
        s->state = t.to;
        if (t.fail) s->inputLost = true;
        mark(*s, uint8_t(wakeRecv | wakeSend | (t.fail ? wakeFail : 0)));
    }
    inflight_.clear();
    pings_.clear();
    events_ |= eventPingAnswered | eventSynFreed | eventAcceptable;
}

uint32_t Core::NewPing() {
    uint32_t id = pingID_++;
    pings_.insert(id);
    return id;
}

header Core::GoAway(uint32_t reason) {
    localGoAway_.store(true, std::memory_order_relaxed);
    header h;
    h.encode(typeGoAway, 0, 0, reason);
    return h;
}

// ---- receive ----

void Core::protocolError(error_code ec) {
    failed_ = ec;
    reply_ = {Reply::goAway, GoAway(goAwayProtoErr)};
}

void Core::logIfTls(std::span<const uint8_t> received) {
    if (!looksLikeTlsRecord(received)) return;
    logger_.Printf("[ERR] qesh: the {} seems to speak TLS: a TLS record came where a frame header was expected",
                   client_ ? "server" : "client");
}

size_t Core::Receive(std::span<const uint8_t> in) {
    if (failed_) return 0;
    if (phase_ == Phase::afterSyn && reply_.kind == Reply::none) {
        phase_ = Phase::header;
        streamFrame();
    }
    size_t pos = 0;
    while (pos < in.size() && reply_.kind == Reply::none && !failed_) {
        const size_t avail = in.size() - pos;
        switch (phase_) {
        case Phase::header: {
            size_t take = std::min(headerSize - hdrHave_, avail);
            std::memcpy(hdr_.b.data() + hdrHave_, in.data() + pos, take);
            hdrHave_ += take;
            pos += take;
            if (hdrHave_ == headerSize) {
                hdrHave_ = 0;
                onHeader();
            }
            break;
        }
        case Phase::payload: {
            size_t take = std::min(room_.size() - filled_, avail);
            std::memcpy(room_.data() + filled_, in.data() + pos, take);
            filled_ += take;
            pos += take;
            if (filled_ == room_.size()) finishPayload();
            break;
        }
        case Phase::discard: {
            uint32_t take = uint32_t(std::min<size_t>(discardLeft_, avail));
            discardLeft_ -= take;
            discarded_ += take;
            pos += take;
            if (discardLeft_ == 0) phase_ = Phase::header;
            break;
        }
        case Phase::afterSyn:
            return pos;  // waits for its reply to be sent
        }
    }
    return pos;
}

std::span<uint8_t> Core::DirectRoom(size_t want) {
    if (phase_ != Phase::payload || failed_ || reply_.kind != Reply::none) return {};
    if (room_.size() - filled_ < want) return {};
    return room_.subspan(filled_);
}

void Core::DirectFilled(size_t n) {
    filled_ += n;
    if (filled_ == room_.size()) finishPayload();
}

void Core::onHeader() {
    if (hdr_.Version() != protoVersion) {
        logger_.Printf("[ERR] qesh: Invalid protocol version: {}", hdr_.Version());
        logIfTls(hdr_.b);
        protocolError(Errc::invalidVersion);
        return;
    }
    switch (hdr_.MsgType()) {
    case typeData:
    case typeWindowUpdate:
        if (hdr_.Flags() & flagSYN) {
            incomingStream(hdr_.StreamID());
            // A refusal is sent before the frame is looked at further.
            if (failed_) return;
            if (reply_.kind != Reply::none) {
                phase_ = Phase::afterSyn;
                return;
            }
        }
        streamFrame();
        return;
    case typePing:
        pingFrame();
        return;
    case typeGoAway:
        goAwayFrame();
        return;
    default:
        failed_ = Errc::invalidMsgType;
        return;
    }
}

void Core::incomingStream(uint32_t id) {
    header rst;
    rst.encode(typeWindowUpdate, flagRST, id, 0);
    if (LocalGoAway()) {
        reply_ = {Reply::reset, rst};
        return;
    }
    // A SYN for a registered ID is left to the duplicate check below.
    if (streams_.size() >= size_t(config_.MaxStreams) && !streams_.contains(id)) {
        logger_.PrintLimited(config_.LogLimits.streamLimit, warnTag,
                             "[WARN] qesh: stream limit reached, forcing connection reset");
        reply_ = {Reply::reset, rst};
        return;
    }

    auto cipher = newCipher(id);
    if (!cipher) {
        failed_ = cipher.error();
        return;
    }
    if (streams_.contains(id)) {
        logger_.Print("[ERR] qesh: duplicate stream declared");
        protocolError(Errc::duplicateStream);
        return;
    }
    if (acceptQueue_.size() < size_t(config_.AcceptBacklog)) {
        auto s = std::make_shared<StreamRecord>(id, streamState::stateSynReceived, std::move(*cipher));
        streams_[id] = s;
        acceptQueue_.push_back(std::move(s));
        events_ |= eventAcceptable;
        return;
    }
    logger_.PrintLimited(config_.LogLimits.backlogExceeded, warnTag,
                         "[WARN] qesh: backlog exceeded, forcing connection reset");
    reply_ = {Reply::reset, rst};
}

void Core::streamFrame() {
    const uint32_t id = hdr_.StreamID();
    const uint32_t length = hdr_.Length();
    auto s = find(id);
    if (!s) {
        if (hdr_.MsgType() == typeData && length > 0) {
            logger_.PrintfLimited(config_.LogLimits.discardedData, warnTag,
                                  "[WARN] qesh: Discarding data for stream: {}", id);
            phase_ = Phase::discard;
            discardLeft_ = length;
            discarded_ = 0;
        } else {
            logger_.PrintfLimited(config_.LogLimits.missingStream, warnTag,
                                  "[WARN] qesh: frame for missing stream: {}", hdr_.String());
        }
        return;
    }
    if (auto ec = processFlags(*s, hdr_.Flags())) return protocolError(ec);

    if (hdr_.MsgType() == typeWindowUpdate) {
        // Only a broken peer grants a window beyond 2^32-1 bytes; wrapping around
        // would shrink the window instead.
        if (length > UINT32_MAX - s->sendWindow) {
            logger_.Printf("[ERR] qesh: send window overflow (stream: {}, window: {}, delta: {})", id,
                           s->sendWindow, length);
            return protocolError(Errc::sendWindowOverflow);
        }
        s->sendWindow += length;
        mark(*s, wakeSend);
        return;
    }

    if (length == 0) return;
    if (length > maxFrameLength) return protocolError(Errc::frameTooBig);
    // A peer that keeps to the window never sends more than it; one that
    // does is refused before its payload is read, so that nothing beyond the
    // window is ever buffered.
    if (s->recvWindow < length) {
        logger_.Printf("[ERR] qesh: receive window exceeded (stream: {}, remain: {}, recv: {})", id, s->recvWindow,
                       length);
        return protocolError(Errc::recvWindowExceeded);
    }
    room_ = s->recv.Prepare(length);
    filled_ = 0;
    target_ = std::move(s);
    phase_ = Phase::payload;
}

error_code Core::processFlags(StreamRecord& s, uint16_t flags) {
    if (flags & flagACK) {
        Apply(s, StreamEvent::peerAck);
        establish(s.id);
    }
    if (flags & flagFIN) {
        const streamState was = s.state;
        if (Apply(s, StreamEvent::peerFin).refused) {
            logger_.Printf("[ERR] qesh: unexpected FIN flag in state {}", int(was));
            return Errc::unexpectedFlag;
        }
    }
    if (flags & flagRST) Apply(s, StreamEvent::peerReset);
    return {};
}

void Core::finishPayload() {
    StreamRecord& s = *target_;
    error_code ec;
    if (s.cipher) {
        size_t plainLen = 0;
        ec = s.cipher->Open(room_, plainLen);
        s.recv.Commit(ec ? 0 : plainLen);
    } else {
        s.recv.Commit(filled_);
    }
    if (!ec) {
        s.recvWindow -= uint32_t(room_.size());
        mark(s, wakeRecv);
    }
    room_ = {};
    filled_ = 0;
    target_.reset();
    phase_ = Phase::header;
    if (ec) {
        logger_.Printf("[ERR] qesh: Failed to read stream data: {}", ErrorText(ec));
        protocolError(ec);
    }
}

void Core::pingFrame() {
    const uint32_t id = hdr_.Length();
    if (hdr_.Flags() & flagSYN) {
        header h;
        h.encode(typePing, flagACK, 0, id);
        reply_ = {Reply::pingReply, h};
        return;
    }
    if (pings_.erase(id)) events_ |= eventPingAnswered;
}

void Core::goAwayFrame() {
    switch (hdr_.Length()) {
    case goAwayNormal:
        remoteGoAway_.store(true, std::memory_order_relaxed);
        events_ |= eventLeft;
        return;
    case goAwayProtoErr:
        logger_.Print("[ERR] qesh: received protocol error go away");
        failed_ = Errc::goAwayProtocolError;
        return;
    case goAwayInternalErr:
        logger_.Print("[ERR] qesh: received internal error go away");
        failed_ = Errc::goAwayInternalError;
        return;
    default:
        logger_.Print("[ERR] qesh: received unexpected go away");
        failed_ = Errc::goAwayUnexpected;
        return;
    }
}

void Core::InputEnded(error_code ec) {
    if (failed_) return;
    switch (phase_) {
    case Phase::payload:
        if (!target_->cipher && (ec == Errc::eof || ec == Errc::unexpectedEof)) {
            // Plain bytes that arrived before the input ended stay readable.
            target_->recv.Commit(filled_);
            target_->recvWindow -= uint32_t(room_.size());
            mark(*target_, wakeRecv);
        } else {
            const error_code err = ec == Errc::eof && filled_ > 0 ? error_code(Errc::unexpectedEof) : ec;
            target_->recv.Commit(target_->cipher ? 0 : filled_);
            logger_.Printf("[ERR] qesh: Failed to read stream data: {}", ErrorText(err));
            room_ = {};
            target_.reset();
            phase_ = Phase::header;
            protocolError(err);
            return;
        }
        room_ = {};
        filled_ = 0;
        target_.reset();
        break;
    case Phase::discard: {
        const error_code err =
            ec == Errc::eof && discarded_ % discardPiece != 0 ? error_code(Errc::unexpectedEof) : ec;
        logger_.Printf("[ERR] qesh: Failed to discard data: {}", ErrorText(err));
        break;
    }
    case Phase::header:
    case Phase::afterSyn:
        break;
    }
    // The end as the next frame header sees it.
    phase_ = Phase::header;
    const size_t got = std::exchange(hdrHave_, 0);
    const error_code err = ec == Errc::eof && got > 0 ? error_code(Errc::unexpectedEof) : ec;
    if (err != Errc::eof && !closedOrReset(err)) {
        logger_.Printf("[ERR] qesh: Failed to read header: {}", ErrorText(err));
    }
    // A TLS peer answers a frame with an alert record, shorter than a header.
    logIfTls(std::span(hdr_.b.data(), got));
    failed_ = err;
}

}  // namespace vorl
