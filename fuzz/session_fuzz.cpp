// The session's receive path fed arbitrary bytes: the input goes to a
// session's core as the reader would hand it over, with no socket. Streams the
// input opens are accepted, read out (granting window back) and, now and then,
// closed or aborted from this end, as a relay would.
//
// The first byte chooses the variant: bit 0 seals the streams (aes-128-gcm,
// password "fuzz password"); bit 1 makes a client core that opens stream 1 of
// its own first, instead of a server core; bit 2 (with bit 0) seals the payload
// of every whole Data frame of the input for its stream, so that mutated
// payloads still open; bit 3 feeds the input in 7-byte pieces, so that frames
// arrive cut at every place.
//
// Beyond the sanitizers, the checks: no stream buffers more than its window
// allows; the core takes every byte it is given unless it stopped for a reply
// or an error; once the input ends the session has its reason, and ending the
// session closes every stream.
#include <algorithm>
#include <array>
#include <span>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "fuzz_support.hpp"
#include "vorl/cipher.hpp"
#include "vorl/core.hpp"

namespace {

std::shared_ptr<vorl::Config> makeConfig(bool sealed) {
    auto c = vorl::DefaultConfig();
    // FUZZ_LOG=1 shows the session's log lines when replaying an input.
    if (std::getenv("FUZZ_LOG")) {
        c->LogOutput = vorl::FdLogWriter(2);
    } else {
        c->LogOutput = std::make_shared<fuzz::DiscardLog>();
    }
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

// What the shell would do with the streams between reads: accept, read out
// and grant window back; the byte after a stream's data decides whether this
// end closes or aborts it.
struct Shell {
    vorl::Core& core;
    const vorl::Config& cfg;
    std::vector<vorl::StreamRef> streams;

    void pass() {
        for (auto& s : core.Woken()) s->marks = 0;
        core.Woken().clear();
        core.TakeEvents();
        while (auto s = core.TakeAccepted()) {
            vorl::header h;
            core.WindowUpdate(*s, h);
            streams.push_back(std::move(s));
        }
        std::array<std::byte, 1500> buf;
        for (auto& s : streams) {
            fuzz::Check(uint64_t(s->recv.Len()) + s->recvWindow <= cfg.MaxStreamWindowSize,
                        "a stream buffers no more than its window");
            const size_t n = s->recv.ReadInto(buf);
            vorl::header h;
            core.WindowUpdate(*s, h);
            if (n > 0 && uint8_t(buf[0]) == 'C' && s->state != vorl::streamState::stateInit) {
                core.Apply(*s, vorl::StreamEvent::localFin);
            } else if (n > 0 && uint8_t(buf[0]) == 'R') {
                core.Apply(*s, vorl::StreamEvent::localReset);
            }
        }
    }

    // Feeds one piece the way the reader does: again after every reply.
    void feed(std::span<const uint8_t> piece) {
        size_t pos = 0;
        for (;;) {
            const size_t took = core.Receive(piece.subspan(pos));
            pos += took;
            pass();
            const vorl::Reply r = core.TakeReply();
            if (core.Failed()) return;
            if (r.kind == vorl::Reply::none) {
                fuzz::Check(pos == piece.size(), "the core takes every byte unless it stops for a reply");
                return;
            }
        }
    }
};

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

    auto& cfg = *configFor(sealed);
    vorl::Core core(cfg, client);
    Shell shell{core, cfg, {}};
    if (client) {
        std::unique_ptr<vorl::Cipher> cipher;
        if (sealed) {
            auto made = vorl::NewBlockCipher(cfg.CipherType, cfg.getKey(), 1);
            fuzz::Check(made.has_value(), "the fuzz cipher is valid");
            cipher = std::move(*made);
        }
        core.TakeSynSlot();
        auto s = core.Open(1, std::move(cipher));
        vorl::header h;
        fuzz::Check(core.WindowUpdate(*s, h) && h.Flags() == vorl::flagSYN, "an open starts with SYN");
        shell.streams.push_back(std::move(s));
    }

    const size_t piece = (data[0] & 8) ? 7 : std::max<size_t>(input.size(), 1);
    for (size_t done = 0; done < input.size() && !core.Failed(); done += piece) {
        shell.feed(input.subspan(done, std::min(piece, input.size() - done)));
    }
    if (!core.Failed()) {
        core.InputEnded(vorl::Errc::eof);
        shell.pass();
    }
    fuzz::Check(bool(core.Failed()), "the session ends when its input does");

    core.EndAll();
    shell.pass();
    for (auto& s : shell.streams) {
        fuzz::Check(s->state == vorl::streamState::stateClosed || s->state == vorl::streamState::stateReset,
                    "ending the session closes every stream");
    }
    fuzz::Check(core.NumStreams() == 0 && core.AcceptQueued() == 0, "the session's end empties the table");
    return 0;
}
