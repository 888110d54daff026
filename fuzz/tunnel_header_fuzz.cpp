// DecodeTunnelHeader over an in-memory connection.
//
// The first byte shapes the connection: its low three bits give the largest
// piece one Read returns (1 to 7, or 0 for no limit), bit 3 ends the input with
// a reset instead of "EOF". The rest is the input.
//
// Checks: a decoded target is text that encodes back to a header decoding to
// the same text; the decoder reads no further than the header; every failure is
// one of the errors the decoder names.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>
#include <optional>

#include "fuzz_support.hpp"
#include "protocol.hpp"
#include "support/tunnel_fake_conn.hpp"
#include "vorl/const.hpp"

namespace {

namespace asio = boost::asio;
using tunnel::test::FakeConn;

template <typename T>
T runToEnd(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        if (e) fuzz::Fail("the coroutine threw");
        result.emplace(std::move(v));
    });
    io.restart();
    io.run();
    fuzz::Check(result.has_value(), "the coroutine finished without waiting");
    return std::move(*result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FakeConn::Options opt;
    if (size_t chunk = data[0] & 7) opt.chunk = chunk;
    const boost::system::error_code reset = vorl::Errc::connectionReset;
    if (data[0] & 8) opt.end = reset;
    std::vector<uint8_t> input(data + 1, data + size);

    asio::io_context io;
    FakeConn conn(io.get_executor(), input, opt);
    auto r = runToEnd(io, tunnel::DecodeTunnelHeader(conn));
    fuzz::Check(conn.Consumed() <= tunnel::maxHeaderSize, "reads no more than one header");

    if (!r) {
        const boost::system::error_code ec = r.error(), eof = vorl::Errc::eof,
                                        unexpectedEof = vorl::Errc::unexpectedEof,
                                        unknownType = tunnel::Errc::unknownType;
        fuzz::Check(ec == eof || ec == unexpectedEof || ec == unknownType || ec == reset,
                    "a failure is one of the decoder's errors");
        return 0;
    }
    fuzz::Check(conn.Consumed() == 7 || conn.Consumed() == 19, "a header is 7 or 19 bytes");

    // The text round-trips: numeric host and port need no resolver.
    auto enc = runToEnd(io, tunnel::EncodeTunnelHeader(io.get_executor(), *r));
    fuzz::Check(enc.has_value(), "a decoded target encodes");
    FakeConn again(io.get_executor(), *enc);
    auto back = runToEnd(io, tunnel::DecodeTunnelHeader(again));
    fuzz::Check(back.has_value() && *back == *r, "the encoded target decodes to the same text");
    fuzz::Check(again.Consumed() == enc->size(), "the encoded header is read whole");
    return 0;
}
