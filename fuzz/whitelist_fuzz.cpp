// The white list loader over arbitrary file contents.
//
// Checks: every line before the first empty one (less a CR before its LF) is
// allowed afterwards; a list in force refuses a target that no line can hold.
#include <string_view>

#include "fuzz_support.hpp"
#include "whitelist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemFile file;
    file.Set({data, size});
    tunnel::Error err = tunnel::LoadWhiteListFromFile(file.Path());
    fuzz::Check(!err, "a readable file loads");

    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool anyEntry = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        anyEntry = true;
        fuzz::Check(!tunnel::FilterHost(std::string(line)), "a listed target is allowed");
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    fuzz::Check(tunnel::FilterHost("no\nline") == anyEntry, "only a list with entries refuses");
    return 0;
}
