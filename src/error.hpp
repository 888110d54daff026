// Error values of the tunnel application: fixed texts of its own, and errors
// that carry the text of where they arose.
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>

#include "vorl/error.hpp"

namespace tunnel {

using vorl::error_code;
namespace errc = vorl::errc;

enum class Errc {
    unknownType = 1,
    whiteListIsDirectory,
    invalidPort,
    unknownFileType,
    // A configuration file that decodes but does not fit the record.
    invalidConfig,
    // A verified client certificate that names no certificate client of the
    // clients file.
    unknownClient,
};

const boost::system::error_category& category();
error_code make_error_code(Errc e);

}  // namespace tunnel

template <>
struct boost::system::is_error_code_enum<tunnel::Errc> : std::true_type {};

namespace tunnel {

// An error as the program shows it. The code says what went wrong and is what
// callers tell errors apart by; the text, when set, says it with the context
// it arose in, such as "dial tcp 10.0.0.5:22: connection refused" or a file's
// path and position.
struct Error {
    error_code code;
    std::string text;  // empty: the code's own text

    Error() = default;
    Error(error_code c) : code(c) {}  // NOLINT: any error code is an Error
    Error(Errc e) : code(e) {}        // NOLINT
    Error(vorl::Errc e) : code(e) {}  // NOLINT
    Error(error_code c, std::string t) : code(c), text(std::move(t)) {}

    explicit operator bool() const { return bool(code); }

    std::string Text() const { return text.empty() ? vorl::ErrorText(code) : text; }
};

// "context: reason", the form of the system's own texts:
// InContext("open x.json", ec) reads "open x.json: no such file or directory".
Error InContext(std::string_view context, error_code code);

// A value, or the error that stopped it.
template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace tunnel
