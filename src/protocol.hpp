// The tunnel header that names a stream's target, and target text.
//
// Header: type (1 = IPv4, 2 = IPv6), the address (4 or 16 bytes), the port
// (2 bytes); big-endian, no length field, the payload follows at once. The
// target text is "host:port" with IPv6 addresses in brackets.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "vorl/conn.hpp"
#include "vorl/util.hpp"

namespace tunnel {

namespace asio = boost::asio;

constexpr uint8_t addrTypeIPv4 = 1;
constexpr uint8_t addrTypeIPv6 = 2;
constexpr size_t maxHeaderSize = 19;

using vorl::ChooseEndpoint;
using vorl::HostPort;
using vorl::SplitHostPort;

// A decimal port number, 0 to 65535.
error_code ParsePort(std::string_view text, uint16_t& port);

// The port of a listen or dial address: a decimal number from 0 to 65535
// (digits only, leading zeros allowed, empty for 0), else "invalid port"; or a
// TCP service name the system knows, else the resolver's "Service not found".
// The resolver alone would take a sign, white space or an overflowing number.
error_code ResolvePort(std::string_view text, uint16_t& port);

// Target text of an address and port: dotted IPv4 (also for IPv4-mapped IPv6),
// otherwise RFC 5952 IPv6 text in brackets.
std::string TargetText(const asio::ip::address& addr, uint16_t port);

std::array<uint8_t, 2> Port2Byte(uint16_t port);

// Header bytes for a resolved target. An IPv4 address goes in the 16-byte
// IPv4-mapped form (type 2) when mapIPv4 is set, else in its 4 bytes (type 1).
std::vector<uint8_t> HeaderBytes(const asio::ip::address& addr, uint16_t port, bool mapIPv4);

// Whether hosts-file text (the format of /etc/hosts) lists name with addr.
bool ListedInHosts(std::string_view hostsText, std::string_view name, const asio::ip::address& addr);

// Resolves "host:port" without blocking the calling thread and builds its
// header. Numeric IPv4 text and hosts-file addresses travel IPv4-mapped
// (19 bytes), addresses from DNS as type 1 (7 bytes); an empty host gives the
// 3-byte type 0 header that every decoder refuses. Errors read
// "address <target>: <reason>" or "lookup <host>: <reason>".
asio::awaitable<Result<std::vector<uint8_t>>> EncodeTunnelHeader(asio::any_io_executor ex, std::string target);

// Reads exactly one header from conn and returns its target text. Errors:
// "EOF" when the input ends before a wanted byte, "unexpected EOF" inside the
// address or port, "Unknown Type" right after a bad type byte (nothing more is
// read), other read errors unchanged.
asio::awaitable<boost::system::result<std::string>> DecodeTunnelHeader(vorl::Conn& conn);

}  // namespace tunnel
