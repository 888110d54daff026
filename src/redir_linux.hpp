// The original destination of a connection that the kernel's NAT rules
// redirected (Linux netfilter).
#pragma once

#include <cstdint>
#include <string>
#include "error.hpp"

namespace tunnel {

// A destination: "a.b.c.d:port", or "[v6 address]:port".
using DestResult = boost::system::result<std::string>;

// Asks the kernel for the IPv4 destination the connection on fd was addressed
// to before NAT. The descriptor's mode is left as it was.
DestResult getDestAddrIPv4(int fd);

// The same for an IPv6 connection (ip6tables REDIRECT).
DestResult getDestAddrIPv6(int fd);

// The query that fits the connection: IPv6 for a connection over IPv6, IPv4
// otherwise (also for IPv4 arriving on a dual-stack listener).
DestResult getDestAddrOf(int fd);

// The text form of a destination as the kernel returns it: port in bytes 2-3
// (big-endian), address in bytes 4-7.
std::string DestText(const unsigned char (&raw)[16]);

// The text form of an IPv6 destination: "[address]:port".
std::string DestText6(const unsigned char (&addr)[16], uint16_t port);

}  // namespace tunnel
