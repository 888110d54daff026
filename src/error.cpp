#include "error.hpp"

#include "vorl/const.hpp"

namespace tunnel {

namespace {

class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "tunnel"; }
    std::string message(int ev) const override {
        switch (Errc(ev)) {
        case Errc::unknownType: return "Unknown Type";
        case Errc::whiteListIsDirectory: return "White list file is directory not file";
        case Errc::ioTimeout: return "i/o timeout";
        case Errc::invalidPort: return "invalid port";
        }
        return "unknown error";
    }
};

}  // namespace

const std::error_category& category() {
    static const Category c;
    return c;
}

std::error_code make_error_code(Errc e) { return {int(e), category()}; }

std::string Error::Text() const {
    if (context.empty()) return vorl::ErrorText(code);
    return context + ": " + vorl::ErrorText(code);
}

}  // namespace tunnel
