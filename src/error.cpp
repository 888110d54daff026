/*
 * Gives the application's Errc values their texts through a boost error category, and builds
 * errors whose text is prefixed with where they arose.
 */
#include "error.hpp"

#include <fmt/format.h>

namespace tunnel {

namespace {

class Category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tunnel"; }
    std::string message(int ev) const override {
        switch (Errc(ev)) {
        case Errc::unknownType: return "Unknown Type";
        case Errc::whiteListIsDirectory: return "White list file is directory not file";
        case Errc::invalidPort: return "invalid port";
        case Errc::unknownFileType: return "Unknown file type";
        case Errc::invalidConfig: return "invalid configuration";
        case Errc::unknownClient: return "no client of that name";
        }
        // Reached for a number outside the enum, as message takes any int.
        return "unknown error";
    }
};

}  // namespace

const boost::system::error_category& category() {
    // Boost tells categories without an id apart by address, so all codes must share this one
    // instance.
    static const Category c;
    return c;
}

error_code make_error_code(Errc e) { return {int(e), category()}; }

Error InContext(std::string_view context, error_code code) {
    return {code, fmt::format("{}: {}", context, vorl::ErrorText(code))};
}

}  // namespace tunnel
