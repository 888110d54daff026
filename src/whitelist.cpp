#include "whitelist.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "vorl/util.hpp"

namespace tunnel {

namespace {

using HostSet = std::unordered_set<std::string>;

// The list in force, never modified once published; null while switched off.
// Readers take a reference and keep a consistent state for as long as they look.
vorl::SharedCell<const HostSet> whiteList;

std::error_code lastError() { return {errno, std::system_category()}; }

// Entries up to the first empty line. A read error ends the file early; the
// complete lines read before it count.
HostSet readEntries(int fd) {
    HostSet hosts;
    std::string line;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return hosts;
        if (n == 0) break;
        for (const char* p = buf; p < buf + n; ++p) {
            if (*p != '\n') {
                line.push_back(*p);
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) return hosts;
            hosts.insert(std::move(line));
            line.clear();
        }
    }
    // The last line need not end with a line feed.
    if (!line.empty()) hosts.insert(std::move(line));
    return hosts;
}

}  // namespace

Error LoadWhiteListFromFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Error("stat " + path, lastError());
    if (S_ISDIR(st.st_mode)) return Errc::whiteListIsDirectory;

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("open " + path, lastError());
    HostSet hosts = readEntries(fd);
    ::close(fd);

    if (hosts.empty()) {
        whiteList.store(nullptr);
    } else {
        whiteList.store(std::make_shared<const HostSet>(std::move(hosts)));
    }
    return {};
}

bool FilterHost(const std::string& target) {
    const auto hosts = whiteList.load();
    return hosts && !hosts->contains(target);
}

}  // namespace tunnel
