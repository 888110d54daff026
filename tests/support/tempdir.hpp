// A temporary directory for a test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    // The path of name inside the directory.
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

    // Writes content to the file name (created or truncated); returns its path.
    std::string Write(std::string_view name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

}  // namespace testsupport
