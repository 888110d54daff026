/*
 * Makes a uniquely named directory under the system's temporary path, keeps its name in path_ for
 * Write to build on, and removes the tree in the destructor, where removal errors are dropped.
 */
#include "support/tunnel_temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tunnel::test {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tunnel-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
}

}  // namespace tunnel::test
