// The option parser over arbitrary command lines: the input split into
// arguments at NUL bytes.
//
// Checks: an error comes with a message and only with one; Quote gives one
// double-quoted literal without raw control bytes.
#include <string>
#include <vector>

#include "flags.hpp"
#include "fuzz_support.hpp"

namespace {

void checkQuoted(const std::string& q) {
    fuzz::Check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "a quoted text is in double quotes");
    for (unsigned char c : q) fuzz::Check(c >= 0x20 && c != 0x7f, "a quoted text holds no control bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
        size_t end = text.find('\0');
        args.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }

    tunnel::ParseOutcome out = tunnel::ParseOptions(args);
    fuzz::Check((out.result == tunnel::FlagSet::Result::error) == !out.error.empty(),
                "a message comes with an error and only with one");
    for (const auto& a : args) checkQuoted(tunnel::Quote(a));
    return 0;
}
