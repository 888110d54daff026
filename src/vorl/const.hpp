// Frame header and protocol constants.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "vorl/error.hpp"

namespace vorl {

constexpr uint8_t protoVersion = 0;

// Message types.
constexpr uint8_t typeData = 0;
constexpr uint8_t typeWindowUpdate = 1;
constexpr uint8_t typePing = 2;
constexpr uint8_t typeGoAway = 3;

// Flag bits.
constexpr uint16_t flagSYN = 0x0001;
constexpr uint16_t flagACK = 0x0002;
constexpr uint16_t flagFIN = 0x0004;
constexpr uint16_t flagRST = 0x0008;

// GoAway reason codes.
constexpr uint32_t goAwayNormal = 0;
constexpr uint32_t goAwayProtoErr = 1;
constexpr uint32_t goAwayInternalErr = 2;

constexpr size_t headerSize = 12;
// Largest Data frame Length a receiver accepts.
constexpr uint32_t maxFrameLength = 5242880;
// Window every stream starts with, in both directions.
constexpr uint32_t initialStreamWindow = 524288;
// Opening is refused once the next stream ID reaches this value.
constexpr uint32_t streamIDLimit = 4294967294u;

// The 12-byte frame header; multi-byte fields are big-endian.
struct header {
    std::array<uint8_t, headerSize> b{};

    uint8_t Version() const { return b[0]; }
    uint8_t MsgType() const { return b[1]; }
    uint16_t Flags() const { return uint16_t(b[2] << 8 | b[3]); }
    uint32_t StreamID() const { return load32(4); }
    uint32_t Length() const { return load32(8); }

    void encode(uint8_t msgType, uint16_t flags, uint32_t streamID, uint32_t length) {
        b[0] = protoVersion;
        b[1] = msgType;
        b[2] = uint8_t(flags >> 8);
        b[3] = uint8_t(flags);
        store32(4, streamID);
        store32(8, length);
    }

    std::string String() const;

private:
    uint32_t load32(size_t at) const {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
    }
    void store32(size_t at, uint32_t v) {
        b[at] = uint8_t(v >> 24);
        b[at + 1] = uint8_t(v >> 16);
        b[at + 2] = uint8_t(v >> 8);
        b[at + 3] = uint8_t(v);
    }
};

}  // namespace vorl
