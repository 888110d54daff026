// The session's receive path fed arbitrary bytes. The input goes into one end
// of a socket pair, whose writing direction is then shut down; a session on the
// other end reads it, accepts the streams it opens and echoes what they carry.
//
// The first byte chooses the variant: bit 0 seals the streams (aes-128-gcm,
// password "fuzz password"); bit 1 makes a client session that opens stream 1
// of its own before it accepts, instead of a server session; bit 2 (with bit 0)
// has the peer seal the payload of every whole Data frame of the input for its
// stream, so that mutated payloads still open; bit 3 has the peer write the
// input in 7-byte pieces, letting the session run between them, so that frames
// arrive cut at every place while the streams' tasks read and write.
//
// Beyond the sanitizers, two checks: the session ends once its input is
// consumed, and every task of the session and of its streams ends with it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>

#include "fuzz_support.hpp"
#include "vorl/cipher.hpp"
#include "vorl/session.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vorl::Session;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Far beyond what a run takes; reaching it means a task waits for nothing.
constexpr auto bound = 5s;

std::shared_ptr<vorl::Config> makeConfig(bool sealed) {
    auto c = vorl::DefaultConfig();
    // FUZZ_LOG=1 shows the session's log lines when replaying an input.
    if (std::getenv("FUZZ_LOG")) {
        c->LogOutput = vorl::FdLogWriter(2);
    } else {
        c->LogOutput = std::make_shared<fuzz::DiscardLog>();
    }
    // Keepalive stays on with its 30-second interval: no ping goes out during
    // a run, but its task must end with the session.
    // Small queue and stream bounds, so that short inputs reach the refusals
    // of a full accept queue and of the stream cap.
    c->AcceptBacklog = 16;
    c->MaxStreams = 64;
    if (sealed) {
        c->CipherType = "aes-128-gcm";
        c->Password = "fuzz password";
    }
    return c;
}

// One config per variant for the whole process, so the key is derived once.
const std::shared_ptr<vorl::Config>& configFor(bool sealed) {
    static const auto plain = makeConfig(false);
    static const auto withCipher = makeConfig(true);
    return sealed ? withCipher : plain;
}

std::pair<Session::Socket, Session::Socket> socketPair(asio::io_context& io) {
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    asio::generic::stream_protocol proto(AF_UNIX, 0);
    return {Session::Socket(io, proto, a.release()), Session::Socket(io, proto, b.release())};
}

// The input with the payload of every whole Data frame sealed for its stream;
// the frame's Length grows by the tag. Other bytes pass unchanged.
std::vector<uint8_t> sealPayloads(std::span<const uint8_t> in, vorl::Config& cfg) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (in.size() - pos >= vorl::headerSize) {
        vorl::header h;
        std::copy_n(in.data() + pos, vorl::headerSize, h.b.begin());
        pos += vorl::headerSize;
        if (h.MsgType() != vorl::typeData || h.Length() > in.size() - pos) {
            out.insert(out.end(), h.b.begin(), h.b.end());
            continue;
        }
        auto cipher = vorl::NewBlockCipher(cfg.CipherType, cfg.getKey(), h.StreamID());
        fuzz::Check(cipher.has_value(), "the fuzz cipher is valid");
        std::vector<uint8_t> sealed;
        fuzz::Check(!(*cipher)->Encrypt(in.subspan(pos, h.Length()), sealed), "sealing");
        pos += h.Length();
        const uint32_t n = uint32_t(sealed.size());
        h.b[8] = uint8_t(n >> 24), h.b[9] = uint8_t(n >> 16), h.b[10] = uint8_t(n >> 8), h.b[11] = uint8_t(n);
        out.insert(out.end(), h.b.begin(), h.b.end());
        out.insert(out.end(), sealed.begin(), sealed.end());
    }
    out.insert(out.end(), in.begin() + ptrdiff_t(pos), in.end());
    return out;
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
        if (e) fuzz::Fail("a task ended with an exception");
    });
}

// The raw peer: writes the input, whole or in pieces, then ends its writing direction.
asio::awaitable<void> feed(Session::Socket& sock, std::span<const uint8_t> input, bool trickle) {
    const size_t piece = trickle ? 7 : input.size();
    asio::steady_timer pause(sock.get_executor());
    for (size_t done = 0; done < input.size(); done += piece) {
        auto part = input.subspan(done, std::min(piece, input.size() - done));
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(part.data(), part.size()), nothrow);
        if (ec) break;
        // An expired timer completes through the reactor, which first hands
        // the session what it can read.
        if (trickle) {
            pause.expires_after(0s);
            co_await pause.async_wait(nothrow);
        }
    }
    boost::system::error_code ignored;
    sock.shutdown(asio::socket_base::shutdown_send, ignored);
}

// The raw peer reads (and drops) what the session sends, until it closes.
asio::awaitable<void> drain(Session::Socket& sock, bool& done) {
    std::array<uint8_t, 4096> sink;
    for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink), nothrow);
        if (ec) break;
    }
    done = true;
}

// Reads the stream and writes each piece back, until either direction fails.
asio::awaitable<void> echo(std::shared_ptr<vorl::Stream> s) {
    std::array<std::byte, 1500> buf;
    for (;;) {
        co_await s->WaitReadable();
        auto [n, ec] = co_await s->Read(buf);
        if (n > 0) {
            auto w = co_await s->Write(std::span(buf).first(n));
            if (w.ec) break;
        }
        if (ec) break;
    }
    s->Close();
}

asio::awaitable<void> serve(std::shared_ptr<Session> session, bool open) {
    auto ex = session->GetExecutor();
    if (open) {
        auto s = co_await session->OpenStream();
        if (s) spawn(ex, echo(std::move(*s)));
    }
    for (;;) {
        auto s = co_await session->AcceptStream();
        if (!s) break;
        spawn(ex, echo(std::move(*s)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool sealed = data[0] & 1;
    const bool client = data[0] & 2;
    std::span<const uint8_t> input(data + 1, size - 1);
    std::vector<uint8_t> sealedInput;
    if (sealed && (data[0] & 4)) {
        sealedInput = sealPayloads(input, *configFor(true));
        input = sealedInput;
    }

    asio::io_context io;
    auto [mine, peer] = socketPair(io);
    const auto& cfg = configFor(sealed);
    auto made = client ? vorl::Client(mine, cfg) : vorl::Server(mine, cfg);
    fuzz::Check(made.has_value(), "the session's config is valid");
    std::shared_ptr<vorl::Session> session = *made;

    bool drained = false;
    spawn(io.get_executor(), feed(peer, input, data[0] & 8));
    spawn(io.get_executor(), drain(peer, drained));
    spawn(io.get_executor(), serve(session, client));

    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!(session->IsClosed() && drained) && std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) io.restart();
        io.run_one_for(10ms);
    }
    fuzz::Check(session->IsClosed(), "the session ends when its input does");
    fuzz::Check(drained, "the session's connection is closed when it ends");

    // Nothing may be left waiting: once idle, the io_context stops by itself.
    io.restart();
    io.run_for(bound);
    fuzz::Check(io.stopped(), "every task ends with the session");
    return 0;
}
