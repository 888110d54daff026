#include "whitelist.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "protocol.hpp"
#include "utils.hpp"
#include "vorl/util.hpp"

namespace tunnel {

// The server compares the text it decodes from a tunnel header (dotted IPv4,
// or bracketed RFC 5952 IPv6, and a decimal port), so an entry matches only
// when it is exactly that text of its own address and port: host names,
// spaces, leading zeros, upper-case hex or an IPv4-mapped IPv6 address never do.
bool CanMatchTarget(const std::string& entry) {
    HostPort hp;
    if (SplitHostPort(entry, hp)) return false;
    error_code notNumeric;
    const auto addr = asio::ip::make_address(hp.host, notNumeric);
    uint16_t port = 0;
    if (notNumeric || ParsePort(hp.port, port)) return false;
    return TargetText(addr, port) == entry;
}

namespace {

using HostSet = std::unordered_set<std::string>;

// The list in force, never modified once published; null while switched off.
// Readers take a reference and keep a consistent state for as long as they look.
vorl::SharedCell<const HostSet> whiteList;

struct Entries {
    HostSet hosts;
    WhiteListSummary summary;

    void add(std::string line) {
        auto [entry, fresh] = hosts.insert(std::move(line));
        if (!fresh || CanMatchTarget(*entry)) return;
        if (summary.neverMatching++ == 0) summary.firstNeverMatching = *entry;
    }
};

// Entries up to the first empty line. A read error ends the file early; the
// complete lines read before it count.
Entries readEntries(int fd) {
    Entries entries;
    std::string line;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return entries;
        if (n == 0) break;
        for (const char* p = buf; p < buf + n; ++p) {
            if (*p != '\n') {
                line.push_back(*p);
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) return entries;
            entries.add(std::move(line));
            line.clear();
        }
    }
    // The last line need not end with a line feed.
    if (!line.empty()) entries.add(std::move(line));
    return entries;
}

}  // namespace

std::vector<std::string> WhiteListSummary::Warnings() const {
    std::vector<std::string> lines;
    if (entries == 0) lines.push_back("Warning: the white list has no entries: every target is allowed");
    // Quoted and escaped, so that spaces, line ends and a byte-order mark show.
    if (neverMatching == 1) {
        lines.push_back(fmt::format("Warning: 1 white list entry can never match a target: {:?}", firstNeverMatching));
    } else if (neverMatching > 1) {
        lines.push_back(fmt::format("Warning: {} white list entries can never match a target, the first: {:?}",
                                    neverMatching, firstNeverMatching));
    }
    return lines;
}

Error LoadWhiteListFromFile(const std::string& path, WhiteListSummary* summary) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
    if (S_ISDIR(st.st_mode)) return Errc::whiteListIsDirectory;

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PathError("open", path, errno);
    Entries entries = readEntries(fd);
    ::close(fd);

    entries.summary.entries = entries.hosts.size();
    if (summary) *summary = std::move(entries.summary);
    if (entries.hosts.empty()) {
        whiteList.store(nullptr);
    } else {
        whiteList.store(std::make_shared<const HostSet>(std::move(entries.hosts)));
    }
    return {};
}

bool FilterHost(const std::string& target) {
    const auto hosts = whiteList.load();
    return hosts && !hosts->contains(target);
}

}  // namespace tunnel
