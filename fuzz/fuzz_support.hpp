// Helpers shared by the fuzz targets.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "vorl/util.hpp"

namespace fuzz {

// Stops the run with a message; libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(std::string_view what) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", int(what.size()), what.data());
    std::abort();
}

inline void Check(bool ok, std::string_view what) {
    if (!ok) Fail(what);
}

// Swallows log lines.
class DiscardLog : public vorl::LogWriter {
public:
    void Write(std::string_view) override {}
};

// A file in memory with a path that open(2) and stat(2) accept, so that the
// file loaders read each input without touching the disk.
class MemFile {
public:
    MemFile() : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
        Check(fd_ >= 0, "memfd_create");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() { ::close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    // Replaces the content with data.
    void Set(std::span<const uint8_t> data) {
        Check(::ftruncate(fd_, 0) == 0, "ftruncate");
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, off_t(done));
            Check(n > 0, "pwrite");
            done += size_t(n);
        }
    }
    const std::string& Path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

}  // namespace fuzz
