#include "vorl/session.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "vorl/cipher.hpp"

namespace vorl {

namespace {

// The start of the line that counts a kind's dropped warnings.
constexpr std::string_view warnTag = "[WARN] qesh: ";

// Read errors that mean the connection went away; the receive loop ends on
// them without a log line.
bool closedOrReset(const error_code& ec) {
    return ec == errc::operation_canceled || ec == errc::bad_file_descriptor || ec == errc::connection_reset ||
           ec == errc::connection_aborted || ec == errc::not_connected || ec == Errc::streamClosed;
}

// The start of a TLS record: content type 20 to 23, protocol version 3.x.
bool looksLikeTlsRecord(std::span<const uint8_t> b) {
    return b.size() >= 3 && b[0] >= 0x14 && b[0] <= 0x17 && b[1] == 0x03 && b[2] <= 0x04;
}

}  // namespace

Session::Session(std::shared_ptr<Config> config, Link conn, bool client)
    : nextStreamID_(client ? 1 : 2),
      config_(std::move(config)),
      logger_(config_->LogOutput),
      conn_(std::move(conn)),
      writerWake_(conn_.get_executor()),
      keepaliveTimer_(conn_.get_executor()) {}

Session::~Session() = default;

std::shared_ptr<Session> newSession(std::shared_ptr<Config> config, Link conn, bool client) {
    auto s = std::make_shared<Session>(std::move(config), std::move(conn), client);
    s->start();
    return s;
}

void Session::start() {
    if (config_->Observer) config_->Observer->SessionOpened();
    error_code ignored;
    conn_.non_blocking(true, ignored);
    auto ex = conn_.get_executor();
    auto self = shared_from_this();
    asio::co_spawn(ex, [self]() { return self->recv(); }, asio::detached);
    asio::co_spawn(ex, [self]() { return self->send(); }, asio::detached);
    if (config_->EnableKeepAlive) asio::co_spawn(ex, [self]() { return self->keepalive(); }, asio::detached);
}

namespace {

SessionResult makeSession(Link& conn, std::shared_ptr<Config> config, bool client) {
    if (!config) config = DefaultConfig();
    if (auto ec = VerifyConfig(*config)) return ec;
    return newSession(std::move(config), std::move(conn), client);
}

}  // namespace

SessionResult Server(Link& conn, std::shared_ptr<Config> config) {
    return makeSession(conn, std::move(config), false);
}

SessionResult Client(Link& conn, std::shared_ptr<Config> config) {
    return makeSession(conn, std::move(config), true);
}

SessionResult Server(Session::Socket& conn, std::shared_ptr<Config> config) {
    Link link(std::move(conn));
    auto made = makeSession(link, std::move(config), false);
    if (!made) conn = std::move(link.Sock());
    return made;
}

SessionResult Client(Session::Socket& conn, std::shared_ptr<Config> config) {
    Link link(std::move(conn));
    auto made = makeSession(link, std::move(config), true);
    if (!made) conn = std::move(link.Sock());
    return made;
}

Session::Socket ToSessionSocket(asio::ip::tcp::socket tcp) {
    auto ex = tcp.get_executor();
    error_code ec;
    int family = tcp.local_endpoint(ec).protocol().family();
    if (ec) family = AF_INET;
    auto fd = tcp.release(ec);
    return Session::Socket(ex, asio::generic::stream_protocol(family, IPPROTO_TCP), fd);
}

// ---- shutdown ----

void Session::Close() {
    auto self = shared_from_this();
    asio::dispatch(conn_.get_executor(), [self] { self->closeNow(); });
}

void Session::GoAway() {
    auto self = shared_from_this();
    asio::dispatch(conn_.get_executor(), [self] {
        if (self->shutdown_ || self->localGoAway_.load() == 1) return;
        auto f = self->takeFrame();
        f->hdr = self->goAway(goAwayNormal);
        self->sendDetached(f, nullptr);
    });
}

void Session::exitErr(error_code ec) {
    if (!shutdownErr_) shutdownErr_ = ec;
    closeNow();
}

void Session::closeNow() {
    if (shutdown_) return;
    shutdown_ = true;
    if (config_->Observer) config_->Observer->SessionClosed();
    if (!shutdownErr_) shutdownErr_ = Errc::sessionShutdown;
    closed_.store(true, std::memory_order_release);

    // What is already queued (a go-away above all) goes out if the connection
    // takes it at once; nothing waits for it.
    if (!sendQueue_.empty()) {
        std::array<asio::const_buffer, 2 * sendQueueCapacity> bufs;
        error_code ignored;
        conn_.write_some(std::span(bufs.data(), gather(bufs)), ignored);
    }
    error_code ignored;
    conn_.close(ignored);
    keepaliveTimer_.cancel();
    writerWake_.Wake();

    // Frames never written: their senders learn of the shutdown.
    auto queue = std::move(sendQueue_);
    sendQueue_.clear();
    for (auto& f : queue) finishFrame(*f, Errc::sessionShutdown);
    roomWaiters_.WakeAll();
    synWaiters_.WakeAll();
    acceptWaiters_.WakeAll();
    acceptQueue_.clear();

    auto pings = std::move(pings_);
    pings_.clear();
    for (auto& [id, sig] : pings) sig->Wake();

    // Streams are closed in place; emptying the table then lets go of them, so
    // that stream and session do not keep each other alive.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) s->forceClose();
    inflight_.clear();
}

// ---- send path ----

namespace {

bool wouldBlock(const error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

void Session::enqueue(const std::shared_ptr<Frame>& f) {
    f->queued = true;
    f->done = false;
    f->written = 0;
    f->result = {};
    sendQueue_.push_back(f);
    // With one stream, a frame with nothing ahead of it is written at once,
    // here: nothing else would join its write, and sending then costs one
    // system call and no hand-off to the writer. With more streams the writer
    // gathers what they queue meanwhile into one write. What the connection
    // does not take now, and a write error, are left to the writer. Over TLS
    // every write is the writer's: a record may be taken and still pending.
    if (sendQueue_.size() == 1 && streams_.size() <= 1 && !shutdown_ && conn_.Plain()) {
        std::array<asio::const_buffer, 2> bufs;
        error_code ec;
        size_t n = conn_.write_some(std::span(bufs.data(), gather(bufs)), ec);
        if (!ec) {
            consume(n);
        } else if (!wouldBlock(ec)) {
            writeErr_ = ec;
        }
        if (sendQueue_.empty()) return;
    }
    writerWake_.Wake();
}

std::shared_ptr<Frame> Session::takeFrame() {
    if (spareFrames_.empty()) return std::make_shared<Frame>(conn_.get_executor());
    auto f = std::move(spareFrames_.back());
    spareFrames_.pop_back();
    return f;
}

void Session::recycleFrame(std::shared_ptr<Frame> f) {
    // Still queued, or still held by a sender: not free yet.
    if (f.use_count() != 1 || f->queued || spareFrames_.size() >= sendQueueCapacity) return;
    f->body = {};
    std::vector<uint8_t>().swap(f->owned);
    spareFrames_.push_back(std::move(f));
}

void Session::finishFrame(Frame& f, error_code ec) {
    if (f.pingReply) {
        f.pingReply = false;
        --queuedPingReplies_;
    }
    f.queued = false;
    f.done = true;
    f.result = ec;
    f.signal.Wake();
}

asio::awaitable<error_code> Session::waitForRoom(Signal& s, Clock::time_point deadline) {
    while (sendQueue_.size() >= sendQueueCapacity) {
        if (shutdown_) co_return Errc::sessionShutdown;
        bool woken = co_await roomWaiters_.Wait(s, deadline);
        if (!woken && sendQueue_.size() >= sendQueueCapacity && !shutdown_) co_return Errc::connectionWriteTimeout;
    }
    if (shutdown_) co_return Errc::sessionShutdown;
    co_return error_code{};
}

asio::awaitable<error_code> Session::waitForSendErr(const std::shared_ptr<Frame>& f) {
    auto deadline = Clock::now() + config_->ConnectionWriteTimeout;
    if (shutdown_ || sendQueue_.size() >= sendQueueCapacity) {
        if (auto ec = co_await waitForRoom(f->signal, deadline)) co_return ec;
    }
    enqueue(f);
    // The writer runs next, after what is ready on this thread: most frames
    // are written by the time the sender looks again, without a timer.
    if (!f->done) co_await asio::post(conn_.get_executor(), asio::deferred);
    while (!f->done) {
        if (shutdown_) co_return Errc::sessionShutdown;
        bool woken = co_await f->signal.Wait(deadline);
        if (!woken && !f->done) {
            // The frame stays queued and is still written: it must not depend
            // on the sender's buffer any longer.
            if (f->owned.empty() && !f->body.empty()) {
                f->owned.assign(f->body.begin(), f->body.end());
                f->body = f->owned;
            }
            co_return Errc::connectionWriteTimeout;
        }
    }
    co_return f->result;
}

asio::awaitable<error_code> Session::sendNoWait(const header& hdr) {
    auto f = takeFrame();
    f->hdr = hdr;
    if (auto ec = co_await waitForRoom(f->signal, Clock::now() + config_->ConnectionWriteTimeout)) co_return ec;
    enqueue(f);
    co_return error_code{};
}

void Session::sendDetached(const std::shared_ptr<Frame>& f, const char* failMsg) {
    if (shutdown_) return;
    if (sendQueue_.size() < sendQueueCapacity) {
        enqueue(f);
        return;
    }
    auto self = shared_from_this();
    asio::co_spawn(
        conn_.get_executor(),
        [self, f, failMsg]() -> asio::awaitable<void> {
            error_code ec = co_await self->waitForRoom(f->signal, Clock::now() + self->config_->ConnectionWriteTimeout);
            if (!ec) {
                self->enqueue(f);
            } else if (failMsg) {
                self->logger_.Printf("{}{}", failMsg, ErrorText(ec));
            }
        },
        asio::detached);
}

size_t Session::gather(std::span<asio::const_buffer> bufs) const {
    size_t nb = 0;
    for (const auto& f : sendQueue_) {
        if (nb + 2 > bufs.size()) break;
        if (f->written < headerSize) bufs[nb++] = asio::buffer(f->hdr.b.data() + f->written, headerSize - f->written);
        size_t bodyDone = f->written > headerSize ? f->written - headerSize : 0;
        if (bodyDone < f->body.size()) bufs[nb++] = asio::buffer(f->body.data() + bodyDone, f->body.size() - bodyDone);
    }
    return nb;
}

void Session::consume(size_t n) {
    bool freed = false;
    while (!sendQueue_.empty()) {
        auto& f = *sendQueue_.front();
        size_t left = headerSize + f.body.size() - f.written;
        size_t take = std::min(n, left);
        f.written += take;
        n -= take;
        if (take < left) break;
        auto done = std::move(sendQueue_.front());
        sendQueue_.pop_front();
        finishFrame(*done, {});
        recycleFrame(std::move(done));
        freed = true;
    }
    if (freed) roomWaiters_.WakeAll();
}

asio::awaitable<void> Session::send() {
    std::array<asio::const_buffer, 2 * sendQueueCapacity> bufs;
    for (;;) {
        while (sendQueue_.empty() && !conn_.HasPending() && !shutdown_) {
            conn_.Idle();
            co_await writerWake_.Wait();
        }
        if (shutdown_) co_return;

        // Every queued frame goes out in one write. An error met by a write
        // made in enqueue is reported here.
        error_code ec = std::exchange(writeErr_, {});
        size_t n = 0;
        if (!ec) n = conn_.write_some(std::span(bufs.data(), gather(bufs)), ec);
        if (wouldBlock(ec)) {
            co_await conn_.async_wait_write();
            continue;
        }
        if (ec) {
            if (shutdown_) co_return;
            if (sendQueue_.empty()) {
                // Only the rest of a TLS record was left to write.
                logger_.Printf("[ERR] qesh: Failed to write body: {}", ErrorText(ec));
                exitErr(ec);
                co_return;
            }
            auto failed = sendQueue_.front();
            if (failed->written < headerSize) {
                logger_.Printf("[ERR] qesh: Failed to write header: {}", ErrorText(ec));
            } else {
                logger_.Printf("[ERR] qesh: Failed to write body: {}", ErrorText(ec));
            }
            sendQueue_.pop_front();
            finishFrame(*failed, ec);
            exitErr(ec);
            co_return;
        }
        consume(n);
    }
}

header Session::goAway(uint32_t reason) {
    localGoAway_.exchange(1);
    header h;
    h.encode(typeGoAway, 0, 0, reason);
    return h;
}

asio::awaitable<boost::system::result<std::chrono::nanoseconds>> Session::Ping() {
    uint32_t id = pingID_++;
    auto answered = std::make_shared<Signal>(conn_.get_executor());
    pings_[id] = answered;

    auto f = takeFrame();
    f->hdr.encode(typePing, flagSYN, 0, id);
    error_code sendErr = co_await waitForSendErr(f);
    recycleFrame(std::move(f));
    if (auto ec = sendErr) {
        pings_.erase(id);
        co_return ec;
    }

    auto start = Clock::now();
    auto deadline = start + config_->ConnectionWriteTimeout;
    for (;;) {
        if (shutdown_) co_return Errc::sessionShutdown;
        if (!pings_.contains(id)) break;
        bool woken = co_await answered->Wait(deadline);
        if (!woken && pings_.contains(id) && !shutdown_) {
            pings_.erase(id);
            co_return Errc::timeout;
        }
    }
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

asio::awaitable<void> Session::keepalive() {
    for (;;) {
        keepaliveTimer_.expires_after(config_->KeepAliveInterval);
        co_await keepaliveTimer_.async_wait(asTuple);
        if (shutdown_) co_return;
        auto rtt = co_await Ping();
        if (shutdown_) co_return;
        if (!rtt) {
            logger_.Printf("[ERR] qesh: keepalive failed: {}", ErrorText(rtt.error()));
            exitErr(Errc::keepaliveTimeout);
            co_return;
        }
        if (config_->Observer) config_->Observer->KeepaliveRtt(*rtt);
        if (StreamIDExhausted() && streams_.empty()) {
            logger_.Print("[INFO] qesh: Stream ID Exhausted Close Session");
            closeNow();
        }
    }
}

// ---- receive path ----

asio::awaitable<error_code> Session::readFull(std::span<uint8_t> dst, size_t* got) {
    size_t have = std::min(rend_ - rpos_, dst.size());
    std::memcpy(dst.data(), rbuf_.data() + rpos_, have);
    rpos_ += have;

    error_code ec;
    while (have < dst.size()) {
        // A failed read ends the connection's input: later reads return the
        // same error. The socket would not tell again (it signals an end of
        // input once), so a read parked after it would wait for ever.
        if (readErr_) {
            ec = readErr_;
            if (ec == Errc::eof && have > 0) ec = Errc::unexpectedEof;
            break;
        }
        // Large remainders go straight into the destination, with the read
        // buffer behind them for what follows (the next header, mostly), so
        // one read serves both; small remainders refill the buffer.
        const size_t want = dst.size() - have;
        const bool direct = want >= rbuf_.size();
        const std::array<asio::mutable_buffer, 2> into = {asio::buffer(dst.data() + have, want), asio::buffer(rbuf_)};
        // Asynchronous reads: when nothing is there they park in the reactor,
        // which already watches the socket; waiting for readiness instead
        // would re-arm it with a system call every time.
        error_code readEc;
        size_t n = 0;
        if (!conn_.Plain()) {
            // TLS hands out one record at a time: it lands where it is wanted.
            std::tie(readEc, n) = co_await conn_.TlsReadSome(direct ? into[0] : into[1]);
        } else if (direct) {
            std::tie(readEc, n) = co_await conn_.Sock().async_read_some(into, asTuple);
        } else {
            std::tie(readEc, n) = co_await conn_.Sock().async_read_some(asio::buffer(rbuf_), asTuple);
        }
        if (shutdown_) {
            ec = asio::error::operation_aborted;
            break;
        }
        if (readEc) {
            readErr_ = NormalizeEof(readEc);
            continue;
        }
        // The read buffer was empty: what landed in it starts at its front.
        size_t take = std::min(n, want);
        if (direct) {
            rpos_ = 0;
            rend_ = n - take;
        } else {
            std::memcpy(dst.data() + have, rbuf_.data(), take);
            rpos_ = take;
            rend_ = n;
        }
        have += take;
    }
    if (got) *got = have;
    co_return ec;
}

asio::awaitable<error_code> Session::discard(size_t n) {
    std::array<uint8_t, 4096> sink;
    while (n > 0) {
        size_t chunk = std::min(n, sink.size());
        if (auto ec = co_await readFull(std::span(sink.data(), chunk))) co_return ec;
        n -= chunk;
    }
    co_return error_code{};
}

asio::awaitable<void> Session::recv() {
    error_code ec = co_await recvLoop();
    recvDone_ = true;
    exitErr(ec);
}

void Session::logIfTls(std::span<const uint8_t> received) {
    if (!looksLikeTlsRecord(received)) return;
    // Clients open odd stream IDs.
    const bool client = nextStreamID_.load(std::memory_order_relaxed) % 2 == 1;
    logger_.Printf("[ERR] qesh: the {} seems to speak TLS: a TLS record came where a frame header was expected",
                   client ? "server" : "client");
}

asio::awaitable<error_code> Session::recvLoop() {
    using Handler = asio::awaitable<error_code> (Session::*)(const header&);
    static constexpr Handler handlers[] = {
        &Session::handleStreamMessage,  // Data
        &Session::handleStreamMessage,  // WindowUpdate
        &Session::handlePing,
        &Session::handleGoAway,
    };

    header hdr;
    for (;;) {
        size_t got = 0;
        if (auto ec = co_await readFull(hdr.b, &got)) {
            if (!shutdown_ && ec != Errc::eof && !closedOrReset(ec)) {
                logger_.Printf("[ERR] qesh: Failed to read header: {}", ErrorText(ec));
            }
            // A TLS peer answers a frame with an alert record, shorter than a header.
            if (!shutdown_) logIfTls(std::span(hdr.b.data(), got));
            co_return ec;
        }
        if (hdr.Version() != protoVersion) {
            logger_.Printf("[ERR] qesh: Invalid protocol version: {}", hdr.Version());
            logIfTls(hdr.b);
            if (auto sendErr = co_await sendNoWait(goAway(goAwayProtoErr))) {
                logger_.Printf("[WARN] qesh: failed to send go away: {}", ErrorText(sendErr));
            }
            co_return Errc::invalidVersion;
        }
        if (hdr.MsgType() > typeGoAway) co_return Errc::invalidMsgType;
        if (auto ec = co_await (this->*handlers[hdr.MsgType()])(hdr)) co_return ec;
        // Every readerTurn bytes of data, let the streams' readers run before
        // reading on: the bytes are copied out while still in cache, little
        // piles up in the streams' buffers, and other work on this thread gets
        // a turn.
        if (hdr.MsgType() == typeData) {
            sinceReaderTurn_ += hdr.Length();
            if (sinceReaderTurn_ >= readerTurn) {
                sinceReaderTurn_ = 0;
                co_await asio::post(conn_.get_executor(), asio::use_awaitable);
            }
        }
        if (shutdown_) co_return Errc::sessionShutdown;
    }
}

std::shared_ptr<Stream> Session::findStream(uint32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

asio::awaitable<error_code> Session::handleStreamMessage(const header& hdr) {
    uint32_t id = hdr.StreamID();
    uint16_t flags = hdr.Flags();
    if (flags & flagSYN) {
        if (auto ec = co_await incomingStream(id)) co_return ec;
    }
    auto stream = findStream(id);
    if (!stream) {
        if (hdr.MsgType() == typeData && hdr.Length() > 0) {
            logger_.PrintfLimited(config_->LogLimits.discardedData, warnTag,
                                  "[WARN] qesh: Discarding data for stream: {}", id);
            if (auto ec = co_await discard(hdr.Length())) {
                logger_.Printf("[ERR] qesh: Failed to discard data: {}", ErrorText(ec));
            }
        } else {
            logger_.PrintfLimited(config_->LogLimits.missingStream, warnTag,
                                  "[WARN] qesh: frame for missing stream: {}", hdr.String());
        }
        co_return error_code{};
    }
    error_code ec = hdr.MsgType() == typeWindowUpdate ? stream->incrSendWindow(hdr, flags)
                                                           : co_await stream->readData(hdr, flags);
    if (ec && !shutdown_) {
        if (auto sendErr = co_await sendNoWait(goAway(goAwayProtoErr))) {
            logger_.Printf("[WARN] qesh: failed to send go away: {}", ErrorText(sendErr));
        }
    }
    co_return ec;
}

asio::awaitable<error_code> Session::handlePing(const header& hdr) {
    uint32_t pingID = hdr.Length();
    if (hdr.Flags() & flagSYN) co_return co_await answerPing(pingID);
    if (auto it = pings_.find(pingID); it != pings_.end()) {
        auto answered = it->second;
        pings_.erase(it);
        answered->Wake();
    }
    co_return error_code{};
}

// Replies are queued without waiting for room in the send queue, up to a
// bound of their own. Past it, the receive loop reads nothing more until the
// writer has sent some: a burst of pings only waits for the writer's turn,
// while a peer that sends pings and reads nothing would have the session hold
// a frame for each. Replies cannot be merged (each carries the ID its sender
// waits for), so when none leaves within the write time-out the peer is
// treated as broken and the session ends.
asio::awaitable<error_code> Session::answerPing(uint32_t id) {
    if (queuedPingReplies_ >= maxQueuedPingReplies) {
        auto deadline = Clock::now() + config_->ConnectionWriteTimeout;
        Signal s(conn_.get_executor());
        while (queuedPingReplies_ >= maxQueuedPingReplies && !shutdown_) {
            bool woken = co_await roomWaiters_.Wait(s, deadline);
            if (woken || queuedPingReplies_ < maxQueuedPingReplies || shutdown_) continue;
            logger_.Print("[ERR] qesh: too many unanswered pings");
            // The peer reads nothing, so the go-away does not wait for room
            // either: it leaves only if the connection takes it as the
            // session closes.
            auto f = takeFrame();
            f->hdr = goAway(goAwayProtoErr);
            enqueue(f);
            co_return Errc::pingFlood;
        }
    }
    if (shutdown_) co_return Errc::sessionShutdown;
    auto reply = takeFrame();
    reply->hdr.encode(typePing, flagACK, 0, id);
    reply->pingReply = true;
    ++queuedPingReplies_;
    enqueue(reply);
    co_return error_code{};
}

asio::awaitable<error_code> Session::handleGoAway(const header& hdr) {
    switch (hdr.Length()) {
    case goAwayNormal:
        remoteGoAway_.exchange(1);
        closeIfGoneAwayAndIdle();
        co_return error_code{};
    case goAwayProtoErr:
        logger_.Print("[ERR] qesh: received protocol error go away");
        co_return Errc::goAwayProtocolError;
    case goAwayInternalErr:
        logger_.Print("[ERR] qesh: received internal error go away");
        co_return Errc::goAwayInternalError;
    default:
        logger_.Print("[ERR] qesh: received unexpected go away");
        co_return Errc::goAwayUnexpected;
    }
}

CipherResult Session::newCipher(uint32_t id) {
    if (config_->CipherType.empty()) return std::unique_ptr<Cipher>();
    return NewBlockCipher(config_->CipherType, config_->getKey(), id);
}

asio::awaitable<error_code> Session::incomingStream(uint32_t id) {
    header rst;
    rst.encode(typeWindowUpdate, flagRST, id, 0);
    if (localGoAway_.load() == 1) co_return co_await sendNoWait(rst);
    // A SYN for a registered ID is left to the duplicate check below.
    if (streams_.size() >= size_t(config_->MaxStreams) && !streams_.contains(id)) {
        logger_.PrintLimited(config_->LogLimits.streamLimit, warnTag,
                             "[WARN] qesh: stream limit reached, forcing connection reset");
        co_return co_await sendNoWait(rst);
    }

    auto cipher = newCipher(id);
    if (!cipher) co_return cipher.error();
    auto stream = std::make_shared<Stream>(shared_from_this(), id, streamState::stateSynReceived, std::move(*cipher));

    if (streams_.contains(id)) {
        logger_.Print("[ERR] qesh: duplicate stream declared");
        if (auto ec = co_await sendNoWait(goAway(goAwayProtoErr))) {
            logger_.Printf("[WARN] qesh: failed to send go away: {}", ErrorText(ec));
        }
        co_return Errc::duplicateStream;
    }
    streams_[id] = stream;
    if (acceptQueue_.size() < size_t(config_->AcceptBacklog)) {
        acceptQueue_.push_back(std::move(stream));
        acceptWaiters_.WakeAll();
        co_return error_code{};
    }
    logger_.PrintLimited(config_->LogLimits.backlogExceeded, warnTag,
                         "[WARN] qesh: backlog exceeded, forcing connection reset");
    streams_.erase(id);
    co_return co_await sendNoWait(rst);
}

void Session::releaseSynSlot(const char* logIfNone) {
    if (synInflight_ > 0) {
        --synInflight_;
        synWaiters_.WakeAll();
    } else if (logIfNone) {
        logger_.Print(logIfNone);
    }
}

void Session::closeStream(uint32_t id) {
    if (inflight_.erase(id)) releaseSynSlot("[ERR] qesh: SYN tracking out of sync");
    streams_.erase(id);
    closeIfGoneAwayAndIdle();
}

void Session::closeIfGoneAwayAndIdle() {
    if (!closeWhenGoneAway_ || !RemoteGoAway() || !streams_.empty() || shutdown_ || closingGoneAway_) return;
    closingGoneAway_ = true;
    asio::co_spawn(conn_.get_executor(), [self = shared_from_this()]() { return self->goAwayThenClose(); },
                   asio::detached);
}

asio::awaitable<void> Session::goAwayThenClose() {
    // Our own go-away goes out behind the frames already queued (the last
    // streams' closing frames among them): once it is written, closing loses
    // nothing. Write failures end the session anyway.
    auto f = takeFrame();
    f->hdr = goAway(goAwayNormal);
    co_await waitForSendErr(f);
    recycleFrame(std::move(f));
    closeNow();
}

void Session::establishStream(uint32_t id) {
    if (!inflight_.erase(id)) {
        logger_.Print("[ERR] qesh: established stream without inflight SYN (no tracking entry)");
    }
    releaseSynSlot("[ERR] qesh: established stream without inflight SYN (didn't have semaphore)");
}

void Session::abandonStream(const Stream& s) {
    const uint32_t id = s.StreamID();
    // Gone already: reset by the peer meanwhile, or the session has closed.
    if (auto it = streams_.find(id); it == streams_.end() || it->second.get() != &s) return;
    closeStream(id);
    // The stream's first frame may still be queued and reach the peer; a RST
    // behind it has the peer drop its side of the stream. It does not wait
    // for room: without room the peer's side lasts until the session ends.
    if (shutdown_ || sendQueue_.size() >= sendQueueCapacity) return;
    auto f = takeFrame();
    f->hdr.encode(typeWindowUpdate, flagRST, id, 0);
    enqueue(f);
}

asio::awaitable<StreamResult> Session::OpenStream() {
    if (IsClosed()) co_return Errc::sessionShutdown;
    if (remoteGoAway_.load() == 1) co_return Errc::remoteGoAway;

    if (synInflight_ >= config_->AcceptBacklog) {
        Signal s(conn_.get_executor());
        while (synInflight_ >= config_->AcceptBacklog && !shutdown_) co_await synWaiters_.Wait(s);
    }
    if (shutdown_) co_return Errc::sessionShutdown;
    ++synInflight_;

    uint32_t id = nextStreamID_.load();
    for (;;) {
        if (id >= streamIDLimit) {
            releaseSynSlot(nullptr);
            co_return Errc::streamsExhausted;
        }
        if (nextStreamID_.compare_exchange_weak(id, id + 2)) break;
    }

    auto cipher = newCipher(id);
    if (!cipher) {
        releaseSynSlot(nullptr);
        co_return cipher.error();
    }
    auto stream = std::make_shared<Stream>(shared_from_this(), id, streamState::stateInit, std::move(*cipher));
    streams_[id] = stream;
    inflight_.insert(id);

    if (auto ec = co_await stream->sendWindowUpdate()) {
        abandonStream(*stream);
        co_return ec;
    }
    co_return std::move(stream);
}

asio::awaitable<StreamResult> Session::AcceptStream() {
    if (acceptQueue_.empty() && !shutdown_) {
        Signal s(conn_.get_executor());
        while (acceptQueue_.empty() && !shutdown_) co_await acceptWaiters_.Wait(s);
    }
    if (shutdown_) co_return shutdownErr_;
    auto stream = std::move(acceptQueue_.front());
    acceptQueue_.pop_front();
    if (auto ec = co_await stream->sendWindowUpdate()) {
        abandonStream(*stream);
        co_return ec;
    }
    co_return std::move(stream);
}

asio::awaitable<boost::system::result<std::shared_ptr<Conn>>> Session::Accept() {
    auto stream = co_await AcceptStream();
    if (!stream) co_return stream.error();
    co_return std::shared_ptr<Conn>(std::move(*stream));
}

}  // namespace vorl
