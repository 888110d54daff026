/*
 * Pins the observable contract of the 12-byte frame header, the error codes and the multiplexer
 * configuration. Header tests compare encoded bytes with literal arrays, and feed raw bytes to the
 * accessors so that decoding is checked independently of encoding. Error tests fix message texts
 * and code equality. Configuration tests run VerifyConfig on single and combined bad values, then
 * on the defaults.
 */
#include <gtest/gtest.h>

#include "vorl/const.hpp"
#include "vorl/mux.hpp"

namespace vorl {
namespace {

// Fills the header directly, bypassing encode, so a matching mistake in encode and the accessors
// cannot cancel out.
header FromBytes(std::array<uint8_t, 12> b) {
    header h;
    h.b = b;
    return h;
}

TEST(Header, PingRequestAndReplyBytes) {
    header req;
    req.encode(typePing, flagSYN, 0, 7);
    EXPECT_EQ(req.b, (std::array<uint8_t, 12>{0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}));
    header rep;
    // The reply carries the value decoded from the request, so 7 must survive both encode and
    // Length to reach the last byte.
    rep.encode(typePing, flagACK, 0, req.Length());
    EXPECT_EQ(rep.b, (std::array<uint8_t, 12>{0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}));
}

TEST(Header, GoAwayProtocolErrorBytes) {
    header h;
    h.encode(typeGoAway, 0, 0, goAwayProtoErr);
    EXPECT_EQ(h.b, (std::array<uint8_t, 12>{0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(Header, AccessorsDecodeBigEndianUnsigned) {
    // Flags sit in bytes 2-3 (0x000f, all four bits), the stream ID in bytes 4-7 and the length in
    // bytes 8-11. Both 32-bit values have the top bit set, so a signed decode would turn
    // 0xfffffffd into -3 instead of 4294967293.
    header h = FromBytes({0, 1, 0x00, 0x0f, 0xff, 0xff, 0xff, 0xfd, 0x80, 0, 0, 1});
    EXPECT_EQ(h.Version(), 0);
    EXPECT_EQ(h.MsgType(), typeWindowUpdate);
    EXPECT_EQ(h.Flags(), flagSYN | flagACK | flagFIN | flagRST);
    EXPECT_EQ(h.StreamID(), 4294967293u);
    EXPECT_EQ(h.Length(), 0x80000001u);
}

TEST(Header, TextForm) {
    EXPECT_EQ(header{}.String(), "Vsn:0 Type:0 Flags:0 StreamID:0 Length:0");
    header h;
    h.encode(typeWindowUpdate, flagACK, 5, 0);
    EXPECT_EQ(h.String(), "Vsn:0 Type:1 Flags:2 StreamID:5 Length:0");
}

TEST(Errors, FixedTextsAndIdentity) {
    error_code a = Errc::sessionShutdown;
    EXPECT_EQ(a.message(), "session shutdown");
    EXPECT_EQ(a, error_code(Errc::sessionShutdown));
    EXPECT_NE(a, error_code(Errc::streamClosed));
    EXPECT_EQ(error_code(Errc::timeout).message(), "i/o deadline reached");
    EXPECT_EQ(error_code(Errc::unknownCipher).message(), "Unknown cipher type");
    // Standard error messages are implementation-defined, so this fixes the exact lower-case text
    // ErrorText must give.
    EXPECT_EQ(ErrorText(make_error_code(errc::connection_refused)), "connection refused");
}

TEST(MuxConfig, VerifyChecksInOrder) {
    struct Case {
        int64_t backlog;
        int64_t intervalNs;
        uint32_t window;
        std::string want;
        int64_t maxStreams = 65536;
    };
    // Rows with several bad fields fix which error wins: {-1, 0, 1} reports the backlog, and {1,
    // -5, 1} the interval before the window. The window bound is inclusive, as 524287 fails and
    // 524288 passes.
    const Case cases[] = {
        {256, 30'000'000'000, 524288, ""},
        {1, 1, 524288, ""},
        {0, 1, 524288, "backlog must be positive"},
        {-1, 0, 1, "backlog must be positive"},
        {1, 0, 524288, "keep-alive interval must be positive"},
        {1, -5, 1, "keep-alive interval must be positive"},
        {1, 1, 524287, "MaxStreamWindowSize must be larger than 524288"},
        {1, 1, 1u << 30, ""},
        {1, 1, 524288, "MaxStreams must be positive", 0},
        {0, 1, 524288, "backlog must be positive", 0},
        {1, 1, 524288, "", 1},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.AcceptBacklog = c.backlog;
        cfg.KeepAliveInterval = std::chrono::nanoseconds(c.intervalNs);
        cfg.MaxStreamWindowSize = c.window;
        cfg.MaxStreams = c.maxStreams;
        error_code ec = VerifyConfig(cfg);
        // A success code still has a non-empty message, so it is mapped to an empty string before
        // comparing.
        EXPECT_EQ(ec ? ec.message() : "", c.want) << c.backlog << " " << c.intervalNs << " " << c.window;
    }
}

TEST(MuxConfig, KeepAliveIntervalCheckedEvenWhenDisabled) {
    auto cfg = DefaultConfig();
    cfg->EnableKeepAlive = false;
    cfg->KeepAliveInterval = {};
    EXPECT_EQ(VerifyConfig(*cfg).message(), "keep-alive interval must be positive");
}

TEST(MuxConfig, DefaultsAreFreshAndValid) {
    auto a = DefaultConfig();
    auto b = DefaultConfig();
    // Compares the handles, not the settings: each call must yield a separate object, so editing
    // one configuration cannot alter another.
    EXPECT_NE(a, b);
    EXPECT_FALSE(VerifyConfig(*a));
    EXPECT_EQ(a->AcceptBacklog, 256);
    EXPECT_TRUE(a->EnableKeepAlive);
    EXPECT_EQ(a->KeepAliveInterval, std::chrono::seconds(30));
    EXPECT_EQ(a->ConnectionWriteTimeout, std::chrono::seconds(10));
    EXPECT_EQ(a->MaxStreamWindowSize, 524288u);
    EXPECT_EQ(a->MaxStreams, 65536);
    EXPECT_TRUE(a->CipherType.empty());
}

}  // namespace
}  // namespace vorl
