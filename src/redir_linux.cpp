#include "redir_linux.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
// After <netinet/in.h>, which keeps the kernel header from redefining its types.
#include <linux/netfilter_ipv4.h>

namespace tunnel {

std::string DestText(const unsigned char (&raw)[16]) {
    unsigned port = unsigned(raw[2]) * 256 + raw[3];
    return fmt::format("{}.{}.{}.{}:{}", raw[4], raw[5], raw[6], raw[7], port);
}

DestResult getDestAddrIPv4(int fd) {
    unsigned char raw[16] = {};
    socklen_t len = sizeof raw;
    if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, raw, &len) != 0) {
        return {"", std::error_code(errno, std::system_category())};
    }
    return {DestText(raw), {}};
}

}  // namespace tunnel
