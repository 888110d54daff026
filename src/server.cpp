#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "protocol.hpp"
#include "dial.hpp"
#include "heap.hpp"
#include "listen.hpp"
#include "relay.hpp"
#include "service.hpp"
#include "shutdown.hpp"
#include "stream_log.hpp"
#include "transport.hpp"
#include "vorl/session.hpp"
#include "whitelist.hpp"

namespace tunnel {

namespace {

// The lines each connection or stream from outside can cause, one limit per
// kind for the whole process: a flood comes over many connections.
struct ServerLineLimits {
    vorl::LineLimit sessionStart;  // a session that could not be made
    vorl::LineLimit sessionEnd;    // why a session's accepting ended
    vorl::LineLimit header;        // "Error on parse header"
    vorl::LineLimit whiteList;     // "is not in white list"
    vorl::LineLimit dial;          // "Dial to"
};

ServerLineLimits& lineLimits() {
    static ServerLineLimits limits;
    return limits;
}

// The named client that the handshake of link proved: by the pre-shared key
// of its name, or by a certificate that names a certificate client. Null
// when it proved none, or when a reload since the key was looked up has
// removed the client or changed its key.
std::shared_ptr<const ClientState> identifyClient(const vorl::Link& link) {
    if (!link.PeerPskIdentity().empty()) {
        auto client = FindClient(link.PeerPskIdentity());
        return client && !client->entry.Certificate && client->key == link.PeerPskKey() ? client : nullptr;
    }
    return FindCertificateClient(link.PeerCertificateNames());
}

}  // namespace

std::shared_ptr<TunnelServer> NewTunnelServer(std::shared_ptr<const Config> cfg,
                                              std::shared_ptr<vorl::Config> vorlCfg, Workers& workers) {
    return std::make_shared<TunnelServer>(std::move(cfg), std::move(vorlCfg), workers);
}

asio::awaitable<void> TunnelServer::Run() {
    tcp::acceptor acceptor = ListenOrExit(co_await asio::this_coro::executor, cfg_->ServerAddr);
    ListenerUp();
    Log().Printf("Listen on: {}", cfg_->ServerAddr);
    std::shared_ptr<ConnLimit> handshakes;
    if (vorlCfg_->Tls) handshakes = std::make_shared<ConnLimit>(acceptor.get_executor(), tlsHandshakeLimit);
    // Named: GCC 12 destroys a closure temporary of a co_await expression twice.
    std::function<void(AcceptedConn)> serve = [self = shared_from_this(), handshakes](AcceptedConn conn) {
        ConnLimit::Slot slot = handshakes ? handshakes->Take() : ConnLimit::Slot();
        auto ex = self->workers_.Next().get_executor();
        auto socket = conn.Bind(ex);
        if (socket.is_open()) asio::co_spawn(ex, self->processConn(std::move(socket), std::move(slot)), asio::detached);
    };
    co_await AcceptLoop(acceptor, std::move(serve), true, handshakes.get());
    ListenerDown();
}

asio::awaitable<void> TunnelServer::processConn(tcp::socket conn, ConnLimit::Slot handshake) {
    error_code peerErr;
    const auto peer = conn.remote_endpoint(peerErr);
    vorl::Link link = vorl::ToSessionSocket(std::move(conn));
    if (vorlCfg_->Tls) {
        // No session, and so no stream, before the peer has proved itself.
        HandshakeHeapTrimmer().Started();
        auto tls = co_await vorlCfg_->Tls->Handshake(std::move(link.Sock()), vorl::tlsHandshakeTimeout);
        handshake.Reset();
        HandshakeHeapTrimmer().Ended();
        if (!tls) {
            LogHandshakeFailure(*cfg_, peer, tls.error());
            co_return;
        }
        link = std::move(*tls);
    }
    std::shared_ptr<const ClientState> client;
    if (!cfg_->ClientsFile.empty()) {
        client = identifyClient(link);
        if (!client) {
            LogHandshakeFailure(*cfg_, peer, Errc::unknownClient);
            co_return;
        }
    }
    auto made = vorl::Server(link, vorlCfg_);
    if (!made) {
        Log().PrintLimited(lineLimits().sessionStart, "", vorl::ErrorText(made.error()));
        co_return;
    }
    std::shared_ptr<vorl::Session> session = std::move(*made);
    if (!TrackSession(session)) {
        // The process stops: the session closes before any stream is taken.
        session->Close();
        co_return;
    }
    std::shared_ptr<ClientSession> named;
    if (client) {
        named = TrackClientSession(client, session);
        // A reload between the handshake and the listing has not seen it.
        named->Review(FindClient(client->entry.Name));
    }
    const std::string peerText = peerErr ? "-" : EndpointText(peer);
    auto ex = session->GetExecutor();
    auto self = shared_from_this();
    for (;;) {
        auto stream = co_await session->Accept();
        if (!stream) {
            Log().PrintLimited(lineLimits().sessionEnd, "", vorl::ErrorText(stream.error()));
            co_return;
        }
        asio::co_spawn(ex, self->processStream(std::move(*stream), peerText, named), asio::detached);
    }
}

namespace {

// How long a new stream may take to deliver its whole tunnel header.
constexpr auto headerTimeout = std::chrono::seconds(10);

// A stream's target, dialled.
struct DialledTarget {
    std::string target;
    std::shared_ptr<TcpConn> conn;  // null when the stream is refused or the dial failed
};

// Whether a named client may reach target now; true without a client.
bool clientAllows(const ClientSession* client, const std::string& target) {
    if (!client) return true;
    auto now = FindClient(client->Name());
    return now && now->Allows(target);
}

// Reads a stream's tunnel header, checks the target against the white list
// (and the targets of the session's named client, when it has one) and dials
// it. What fails is logged and leaves no connection. A coroutine of its own,
// so that what it needs is gone before the relay starts.
asio::awaitable<DialledTarget> dialStreamTarget(vorl::Conn& stream, const ClientSession* client) {
    stream.SetReadDeadline(vorl::Clock::now() + headerTimeout);
    auto decoded = co_await DecodeTunnelHeader(stream);
    stream.SetReadDeadline({});
    if (!decoded) {
        Log().PrintfLimited(lineLimits().header, "", "Error on parse header: {}", vorl::ErrorText(decoded.error()));
        co_return DialledTarget{};
    }
    std::string target = std::move(*decoded);
    if (FilterHost(target) || !clientAllows(client, target)) {
        if (client) {
            Log().PrintfLimited(lineLimits().whiteList, "", "Host {} is not in white list client={}", target,
                                client->Name());
        } else {
            Log().PrintfLimited(lineLimits().whiteList, "", "Host {} is not in white list", target);
        }
        ProcessMetrics().whiteListRefusals.Add();
        co_return DialledTarget{};
    }
    auto dialled = co_await DialTarget(stream.GetExecutor(), target);
    if (!dialled) {
        Log().PrintfLimited(lineLimits().dial, "", "Dial to {} error: {}", target, dialled.error().Text());
        ProcessMetrics().targetDialFailures.Add();
        co_return DialledTarget{};
    }
    co_return DialledTarget{std::move(target), std::move(*dialled)};
}

}  // namespace

asio::awaitable<void> TunnelServer::processStream(std::shared_ptr<vorl::Conn> stream, std::string peer,
                                                 std::shared_ptr<ClientSession> client) {
    auto self = shared_from_this();
    auto dialled = co_await dialStreamTarget(*stream, client.get());
    // A reload during the dial may have taken the target from the client;
    // from here on, until the stream is noted, nothing else runs here.
    if (dialled.conn && !clientAllows(client.get(), dialled.target)) dialled.conn.reset();
    if (!dialled.conn) {
        // The client's application sees a reset, not an empty answer.
        stream->Abort();
        co_return;
    }
    if (!client) {
        RelayDone done = StreamEndLog(std::move(peer), std::move(dialled.target));
        ProxyPipe(std::move(stream), std::move(dialled.conn), std::chrono::seconds(cfg_->HalfCloseTimeout),
                  &ProcessMetrics().ServerBytes(), std::move(done));
        co_return;
    }
    client->Figures().streamsOpened.Add();
    const auto mark = client->StreamStarted(dialled.target, stream);
    RelayDone log = StreamEndLog(std::move(peer), std::move(dialled.target), client->Name());
    RelayDone done = [log = std::move(log), client, mark](const RelayOutcome& o) {
        if (log) log(o);
        client->StreamEnded(mark);
    };
    ProxyPipe(std::move(stream), std::move(dialled.conn), std::chrono::seconds(cfg_->HalfCloseTimeout),
              &ProcessMetrics().ServerBytes(), std::move(done), &client->Figures().bytes);
}

}  // namespace tunnel
