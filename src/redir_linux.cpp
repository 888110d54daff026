/*
 * Looks up where a redirected connection was headed before NAT, with one socket query per IP
 * version, and formats the answer as target text. The connection's local address decides which
 * query runs; a failed query returns the system's error.
 */
#include "redir_linux.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
// After <netinet/in.h>, which keeps the kernel headers from redefining its types.
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>

namespace tunnel {

std::string DestText(const unsigned char (&raw)[16]) {
    // Port bytes 1 and 187 give 256 + 187 = 443.
    unsigned port = unsigned(raw[2]) * 256 + raw[3];
    return fmt::format("{}.{}.{}.{}:{}", raw[4], raw[5], raw[6], raw[7], port);
}

DestResult getDestAddrIPv4(int fd) {
    unsigned char raw[16] = {};
    socklen_t len = sizeof raw;
    if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, raw, &len) != 0) {
        return vorl::SystemError(errno);
    }
    return DestText(raw);
}

std::string DestText6(const unsigned char (&addr)[16], uint16_t port) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, port);
}

DestResult getDestAddrIPv6(int fd) {
    sockaddr_in6 dst{};
    socklen_t len = sizeof dst;
    if (::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &dst, &len) != 0) {
        return vorl::SystemError(errno);
    }
    unsigned char addr[16];
    std::memcpy(addr, &dst.sin6_addr, sizeof addr);
    return DestText6(addr, ntohs(dst.sin6_port));
}

DestResult getDestAddrOf(int fd) {
    sockaddr_in6 local{};
    socklen_t len = sizeof local;
    // IPv4 accepted on a dual-stack socket shows an IPv4-mapped local address and needs the IPv4
    // query. If getsockname fails, that query runs too and its result is returned.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin6_family == AF_INET6 &&
        !IN6_IS_ADDR_V4MAPPED(&local.sin6_addr)) {
        return getDestAddrIPv6(fd);
    }
    return getDestAddrIPv4(fd);
}

}  // namespace tunnel
