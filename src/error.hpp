// Error values of the tunnel application: fixed texts of its own, and errors
// that carry the context they arose in.
#pragma once

#include <string>

#include "vorl/error.hpp"

namespace tunnel {

using vorl::error_code;
namespace errc = vorl::errc;

enum class Errc {
    unknownType = 1,
    whiteListIsDirectory,
    invalidPort,
};

const boost::system::error_category& category();
error_code make_error_code(Errc e);

}  // namespace tunnel

template <>
struct boost::system::is_error_code_enum<tunnel::Errc> : std::true_type {};

namespace tunnel {

// An error with its context, such as "dial tcp 10.0.0.5:22" in front of the
// cause "connection refused". The code identifies the cause; the context only
// adds to the text. An Error without context reads as its code.
struct Error {
    error_code code;
    std::string context;

    Error() = default;
    Error(error_code c) : code(c) {}  // NOLINT: any error code is an Error
    Error(Errc e) : code(e) {}             // NOLINT
    Error(std::string ctx, error_code c) : code(c), context(std::move(ctx)) {}

    explicit operator bool() const { return bool(code); }

    // "context: cause", or the cause alone.
    std::string Text() const;
};

}  // namespace tunnel
