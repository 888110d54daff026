// The original destination of a connection that the kernel's NAT rules
// redirected (Linux netfilter).
#pragma once

#include <string>
#include <system_error>

namespace tunnel {

struct DestResult {
    std::string addr;  // "a.b.c.d:port"
    std::error_code ec;
};

// Asks the kernel for the IPv4 destination the connection on fd was addressed
// to before NAT. The descriptor's mode is left as it was.
DestResult getDestAddrIPv4(int fd);

// The text form of a destination as the kernel returns it: port in bytes 2-3
// (big-endian), address in bytes 4-7.
std::string DestText(const unsigned char (&raw)[16]);

}  // namespace tunnel
