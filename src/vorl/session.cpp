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

Session::Session(std::shared_ptr<Config> config, Link conn, bool client)
    : nextStreamID_(client ? 1 : 2),
      config_(std::move(config)),
      core_(*config_, client),
      logger_(core_.Log()),
      conn_(std::move(conn)),
      rbuf_(new uint8_t[readBatch]),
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
        if (self->shutdown_ || self->core_.LocalGoAway()) return;
        auto f = self->takeFrame();
        f->hdr = self->core_.GoAway(goAwayNormal);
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

    // Streams are closed in place; emptying the table then lets go of them, so
    // that stream and session do not keep each other alive.
    core_.EndAll();
    PassEvents();
}

void Session::PassEvents() {
    auto& woken = core_.Woken();
    for (auto& s : woken) {
        const uint8_t marks = std::exchange(s->marks, 0);
        if (auto handle = s->listener.lock()) handle->Woken(marks);
    }
    woken.clear();
    const uint8_t events = core_.TakeEvents();
    if (events & eventSynFreed) synWaiters_.WakeAll();
    if (events & eventAcceptable) acceptWaiters_.WakeAll();
    if (events & eventPingAnswered) pingWaiters_.WakeAll();
    if (events & eventLeft) closeIfGoneAwayAndIdle();
}

std::shared_ptr<Stream> Session::newHandle(StreamRef record) {
    std::shared_ptr<StreamHost> host(shared_from_this(), static_cast<StreamHost*>(this));
    auto handle = std::make_shared<Stream>(std::move(host), record);
    record->listener = handle;
    return handle;
}

// ---- send path ----

namespace {

bool wouldBlock(const error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

void Session::enqueue(const std::shared_ptr<Frame>& f, bool later) {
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
    if (!later && sendQueue_.size() == 1 && core_.NumStreams() <= 1 && !shutdown_ && conn_.Plain()) {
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

asio::awaitable<error_code> Session::sendNoWait(const header& hdr, bool later) {
    auto f = takeFrame();
    f->hdr = hdr;
    if (auto ec = co_await waitForRoom(f->signal, Clock::now() + config_->ConnectionWriteTimeout)) co_return ec;
    enqueue(f, later);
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

asio::awaitable<error_code> Session::SendFrame(const header& hdr, std::span<const uint8_t> body) {
    auto f = takeFrame();
    f->hdr = hdr;
    f->body = body;
    error_code ec = co_await waitForSendErr(f);
    recycleFrame(std::move(f));
    co_return ec;
}

void Session::SendDetached(const header& hdr) {
    auto f = takeFrame();
    f->hdr = hdr;
    sendDetached(f, nullptr);
}

void Session::QueueOwned(const header& hdr, std::vector<uint8_t> body) {
    auto f = takeFrame();
    f->hdr = hdr;
    f->owned = std::move(body);
    f->body = f->owned;
    enqueue(f);
}

size_t Session::gather(std::span<asio::const_buffer> bufs) const {
    size_t nb = 0;
    size_t bytes = 0;
    for (const auto& f : sendQueue_) {
        if (nb + 2 > bufs.size() || bytes >= writeBatch) break;
        bytes += headerSize + f->body.size() - f->written;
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

        // The queued frames go out in one write (a gather write on the plain
        // link, one batch of records on TLS), up to writeBatch bytes: 256 KiB
        // is what a socket's send buffer takes at once on a busy link, and
        // what the TLS link seals in one batch. An error met by a write made
        // in enqueue is reported here.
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

asio::awaitable<boost::system::result<std::chrono::nanoseconds>> Session::Ping() {
    uint32_t id = core_.NewPing();

    auto f = takeFrame();
    f->hdr.encode(typePing, flagSYN, 0, id);
    error_code sendErr = co_await waitForSendErr(f);
    recycleFrame(std::move(f));
    if (auto ec = sendErr) {
        core_.ForgetPing(id);
        co_return ec;
    }

    auto start = Clock::now();
    auto deadline = start + config_->ConnectionWriteTimeout;
    Signal answered(conn_.get_executor());
    for (;;) {
        if (shutdown_) co_return Errc::sessionShutdown;
        if (!core_.PingOutstanding(id)) break;
        bool woken = co_await pingWaiters_.Wait(answered, deadline);
        if (!woken && core_.PingOutstanding(id) && !shutdown_) {
            core_.ForgetPing(id);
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
        if (StreamIDExhausted() && core_.NumStreams() == 0) {
            logger_.Print("[INFO] qesh: Stream ID Exhausted Close Session");
            closeNow();
        }
    }
}

// ---- receive path ----

asio::awaitable<void> Session::recv() {
    // Should the executor's context end this task before the input ends,
    // the callbacks parked on the streams go with it; else closing wakes them.
    struct DropParked {
        std::shared_ptr<Session> session;
        ~DropParked() {
            for (const StreamRef& s : session->core_.Streams()) {
                if (auto handle = s->listener.lock()) handle->DropParked();
            }
        }
    } dropParked{shared_from_this()};
    error_code ec = co_await recvLoop();
    recvDone_ = true;
    exitErr(ec);
}

// One read takes all that is waiting, up to readBatch bytes, and the core
// takes every frame in it; the streams that got something are woken once per
// read. Reads are asynchronous: when nothing is there they park in the
// reactor, which already watches the socket; waiting for readiness instead
// would re-arm it with a system call every time. A read that finds bytes
// completes through the queue, so the streams' readers get their turn
// between reads.
asio::awaitable<error_code> Session::recvLoop() {
    for (;;) {
        // Large payloads go straight into their stream, with the read buffer
        // behind them for what follows (the next header, mostly), so one read
        // serves both.
        const std::span<uint8_t> direct = core_.DirectRoom(readBatch);
        const std::array<asio::mutable_buffer, 2> both = {asio::buffer(direct.data(), direct.size()),
                                                          asio::buffer(rbuf_.get(), readBatch)};
        const std::span<const asio::mutable_buffer> into = std::span(both).subspan(direct.empty() ? 1 : 0);
        error_code readEc;
        size_t n = 0;
        if (conn_.Plain()) {
            std::tie(readEc, n) = co_await conn_.Sock().async_read_some(into, asTuple);
        } else {
            std::tie(readEc, n) = co_await conn_.TlsReadSome(into);
        }
        const size_t intoDirect = std::min(n, direct.size());
        n -= intoDirect;
        if (shutdown_) co_return asio::error::operation_aborted;
        if (intoDirect > 0) core_.DirectFilled(intoDirect);
        if (auto ec = co_await feed(n)) co_return ec;
        if (readEc) {
            core_.InputEnded(NormalizeEof(readEc));
            PassEvents();
            if (Reply r = core_.TakeReply(); r.kind != Reply::none) co_await sendReply(r);
            co_return core_.Failed();
        }
    }
}

asio::awaitable<error_code> Session::feed(size_t n) {
    size_t pos = 0;
    for (;;) {
        pos += core_.Receive(std::span<const uint8_t>(rbuf_.get() + pos, n - pos));
        // Woken streams run once this task waits: for the next read, or for
        // room for a reply.
        PassEvents();
        const Reply r = core_.TakeReply();
        if (r.kind != Reply::none) {
            if (auto ec = co_await sendReply(r)) co_return ec;
            if (shutdown_ && !core_.Failed()) co_return Errc::sessionShutdown;
        }
        if (auto ec = core_.Failed()) co_return ec;
        if (shutdown_) co_return Errc::sessionShutdown;
        // After a reply the frame's handling goes on, even with no bytes left.
        if (pos == n && r.kind == Reply::none) co_return error_code{};
    }
}

asio::awaitable<error_code> Session::sendReply(const Reply& r) {
    switch (r.kind) {
    case Reply::reset:
        co_return co_await sendNoWait(r.hdr);
    case Reply::goAway:
        if (shutdown_) co_return error_code{};
        if (auto sendErr = co_await sendNoWait(r.hdr)) {
            logger_.Printf("[WARN] qesh: failed to send go away: {}", ErrorText(sendErr));
        }
        co_return error_code{};
    case Reply::pingReply:
        co_return co_await answerPing(r.hdr);
    case Reply::none:
        break;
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
asio::awaitable<error_code> Session::answerPing(const header& replyHdr) {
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
            f->hdr = core_.GoAway(goAwayProtoErr);
            enqueue(f);
            co_return Errc::pingFlood;
        }
    }
    if (shutdown_) co_return Errc::sessionShutdown;
    auto reply = takeFrame();
    reply->hdr = replyHdr;
    reply->pingReply = true;
    ++queuedPingReplies_;
    enqueue(reply);
    co_return error_code{};
}

void Session::closeIfGoneAwayAndIdle() {
    if (!closeWhenGoneAway_ || !RemoteGoAway() || core_.NumStreams() != 0 || shutdown_ || closingGoneAway_) return;
    closingGoneAway_ = true;
    asio::co_spawn(conn_.get_executor(), [self = shared_from_this()]() { return self->goAwayThenClose(); },
                   asio::detached);
}

asio::awaitable<void> Session::goAwayThenClose() {
    // Our own go-away goes out behind the frames already queued (the last
    // streams' closing frames among them): once it is written, closing loses
    // nothing. Write failures end the session anyway.
    auto f = takeFrame();
    f->hdr = core_.GoAway(goAwayNormal);
    co_await waitForSendErr(f);
    recycleFrame(std::move(f));
    closeNow();
}

void Session::abandonStream(const StreamRecord& s) {
    if (!core_.Abandon(s)) return;
    PassEvents();
    // The stream's first frame may still be queued and reach the peer; a RST
    // behind it has the peer drop its side of the stream. It does not wait
    // for room: without room the peer's side lasts until the session ends.
    if (shutdown_ || sendQueue_.size() >= sendQueueCapacity) return;
    auto f = takeFrame();
    f->hdr.encode(typeWindowUpdate, flagRST, s.id, 0);
    enqueue(f);
}

asio::awaitable<StreamResult> Session::OpenStream(FirstWrites first, OpenWaitWatch watch) {
    if (IsClosed()) co_return Errc::sessionShutdown;
    if (RemoteGoAway()) co_return Errc::remoteGoAway;

    if (!core_.SynSlotFree()) {
        if (watch) watch(true);
        Signal s(conn_.get_executor());
        while (!core_.SynSlotFree() && !shutdown_) co_await synWaiters_.Wait(s);
    }
    if (watch) watch(false);
    if (shutdown_) co_return Errc::sessionShutdown;
    core_.TakeSynSlot();

    uint32_t id = nextStreamID_.load();
    for (;;) {
        if (id >= streamIDLimit) {
            core_.ReleaseSynSlot(nullptr);
            PassEvents();
            co_return Errc::streamsExhausted;
        }
        if (nextStreamID_.compare_exchange_weak(id, id + 2)) break;
    }

    std::unique_ptr<Cipher> cipher;
    if (!config_->CipherType.empty()) {
        auto made = NewBlockCipher(config_->CipherType, config_->getKey(), id);
        if (!made) {
            core_.ReleaseSynSlot(nullptr);
            PassEvents();
            co_return made.error();
        }
        cipher = std::move(*made);
    }
    auto record = core_.Open(id, std::move(cipher));
    auto stream = newHandle(record);

    header h;
    core_.WindowUpdate(*record, h);
    if (first.empty()) {
        if (auto ec = co_await SendFrame(h, {})) {
            abandonStream(*record);
            co_return ec;
        }
        co_return std::move(stream);
    }
    // The SYN waits in the queue for the first writes, which the writer
    // gathers into the same write. They complete after it, in order: their
    // outcome is the open's.
    if (auto ec = co_await sendNoWait(h, true)) {
        abandonStream(*record);
        co_return ec;
    }
    for (auto piece : first) {
        if (auto [n, ec] = co_await stream->Write(piece); ec) {
            abandonStream(*record);
            co_return ec;
        }
    }
    co_return std::move(stream);
}

asio::awaitable<StreamResult> Session::AcceptStream() {
    if (core_.AcceptQueued() == 0 && !shutdown_) {
        Signal s(conn_.get_executor());
        while (core_.AcceptQueued() == 0 && !shutdown_) co_await acceptWaiters_.Wait(s);
    }
    if (shutdown_) co_return shutdownErr_;
    auto record = core_.TakeAccepted();
    auto stream = newHandle(record);
    header h;
    if (core_.WindowUpdate(*record, h)) {
        if (auto ec = co_await SendFrame(h, {})) {
            abandonStream(*record);
            co_return ec;
        }
    }
    co_return std::move(stream);
}

asio::awaitable<boost::system::result<std::shared_ptr<Conn>>> Session::Accept() {
    auto stream = co_await AcceptStream();
    if (!stream) co_return stream.error();
    co_return std::shared_ptr<Conn>(std::move(*stream));
}

}  // namespace vorl
