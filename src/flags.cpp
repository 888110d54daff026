/*
 * Parses the command line into variables that the caller owns, and prints usage and quoted text.
 * Bool and String record a pointer to the variable and its default, Parse writes through those
 * pointers, and Defaults lists what was recorded. ParseOptions and Usage both go through declare,
 * so the options accepted and the options listed stay the same. Quote serves the error messages
 * and the listing.
 */
#include "flags.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

namespace tunnel {

// The default shown in the usage is the variable's value at this moment, so the variable must be
// set before it is declared here.
void FlagSet::Bool(std::string name, bool* value, std::string help) {
    flags_.push_back({std::move(name), value, std::move(help), *value ? "true" : "false"});
}

void FlagSet::String(std::string name, std::string* value, std::string help) {
    flags_.push_back({std::move(name), value, std::move(help), *value});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
    for (const Flag& f : flags_) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

FlagSet::Result FlagSet::fail(std::string message) {
    error_ = std::move(message);
    return Result::error;
}

namespace {

std::optional<bool> parseBool(std::string_view s) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (s == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (s == f) return false;
    }
    return std::nullopt;
}

}  // namespace

// Walks the arguments once, with i at the next one not yet used. For {"-m", "c", "-v", "x"}, "-m"
// takes "c" and moves i to 2, "-v" sets its flag, and "x" ends parsing with ok. Values stored
// before an error stay stored.
FlagSet::Result FlagSet::Parse(std::span<const std::string> args) {
    error_.clear();
    size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') return Result::ok;  // first non-option, or a lone "-"
        size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) return Result::ok;  // "--" ends the options
            dashes = 2;
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
        ++i;

        std::optional<std::string_view> value;
        // Splits at the first '=', so "-c=a=b" gives c the value "a=b". "-c=" gives an empty
        // value, which counts as given and takes no further argument.
        if (size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        const Flag* flag = find(name);
        if (flag == nullptr) {
            // Looked at after the declared options, so a declared option named "h" or "help" would
            // take precedence.
            if (name == "help" || name == "h") return Result::help;
            return fail(fmt::format("flag provided but not defined: -{}", name));
        }

        if (bool* const* b = std::get_if<bool*>(&flag->value)) {
            // A boolean never takes the next argument: "-v false" sets v to true, and parsing then
            // stops at "false".
            if (!value) {
                **b = true;
                continue;
            }
            std::optional<bool> v = parseBool(*value);
            if (!v) return fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
            **b = *v;
            continue;
        }

        if (!value) {
            if (i == args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
            // The next argument is taken whatever it looks like: "-c -v" gives c the value "-v".
            value = args[i++];
        }
        *std::get<std::string*>(flag->value) = std::string(*value);
    }
    return Result::ok;
}

std::string FlagSet::Defaults() const {
    // Sorts pointers, which leaves flags_ in the order of declaration.
    std::vector<const Flag*> sorted;
    for (const Flag& f : flags_) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

    std::string out;
    for (const Flag* f : sorted) {
        out += "  -" + f->name;
        if (std::holds_alternative<bool*>(f->value)) {
            out += "\t" + f->help;
        } else {
            out += " string\n    \t" + f->help;
            if (!f->defaultText.empty()) out += " (default " + Quote(f->defaultText) + ")";
        }
        out += "\n";
    }
    return out;
}

namespace {

// Declares the options of vorl-tunnel, bound to the fields of opts.
void declare(FlagSet& fs, Options& opts) {
    fs.Bool("P", &opts.Profile, "Enable profile, it will create vorl-tunnel.prof file.");
    fs.Bool("v", &opts.Version, "Print version");
    fs.String("m", &opts.Mode, "Mode (s|c|r), s: server, c: client, r: redirect");
    fs.String("c", &opts.JsonFile, "Config file json");
    fs.String("y", &opts.YamlFile, "Config file yaml");
    fs.String("w", &opts.WhiteListFile, "White list file");
}

}  // namespace

ParseOutcome ParseOptions(std::span<const std::string> args) {
    ParseOutcome out;
    FlagSet fs;
    // fs points into out.options and is last used before the return, so it holds no pointer that
    // is followed later.
    declare(fs, out.options);
    out.result = fs.Parse(args);
    out.error = fs.Error();
    return out;
}

std::string Usage(std::string_view program) {
    Options opts;
    FlagSet fs;
    // Fresh options, so that the listing shows the built-in defaults and not values parsed
    // earlier.
    declare(fs, opts);
    return fmt::format("Usage of {}:\n{}", program, fs.Defaults());
}

namespace {

// Decodes one UTF-8 sequence at the front of s. Returns the code point and its
// length, or -1 and 1 for a byte that does not start a valid sequence
// (including overlong forms and surrogates).
std::pair<int32_t, size_t> decodeRune(std::string_view s) {
    // Reads the first byte unchecked, so s must not be empty.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1};
    size_t len;
    int32_t r;
    int32_t min;
    if ((b0 & 0xe0) == 0xc0) {
        // min is the smallest code point that needs this length. The bytes c0 80 decode to 0,
        // below 0x80, and are refused as overlong.
        len = 2, r = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        len = 3, r = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        len = 4, r = b0 & 0x07, min = 0x10000;
    } else {
        return {-1, 1};
    }
    if (s.size() < len) return {-1, 1};
    for (size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return {-1, 1};
        // Each continuation byte adds six bits: for c3 a9, r goes from 0x03 to 0x03 << 6 | 0x29 =
        // 0xe9.
        r = r << 6 | (byte(i) & 0x3f);
    }
    if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {-1, 1};
    return {r, len};
}

// Printable: not a control, format, separator (other than the space),
// private-use or non-character code point.
bool isPrint(int32_t r) {
    struct Range {
        int32_t lo, hi;
    };
    static constexpr Range notPrintable[] = {
        {0x0000, 0x001f}, {0x007f, 0x00a0}, {0x00ad, 0x00ad}, {0x0600, 0x0605}, {0x061c, 0x061c},
        {0x06dd, 0x06dd}, {0x070f, 0x070f}, {0x1680, 0x1680}, {0x180e, 0x180e}, {0x2000, 0x200f},
        {0x2028, 0x202f}, {0x205f, 0x2064}, {0x2066, 0x206f}, {0x3000, 0x3000}, {0xe000, 0xf8ff},
        {0xfdd0, 0xfdef}, {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0x110bd, 0x110bd}, {0x1d173, 0x1d17a},
        {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
    };
    // Catches the last two code points of every plane, such as 0xffff and 0x1fffe: the mask drops
    // the lowest bit and the plane number.
    if ((r & 0xfffe) == 0xfffe) return false;
    for (const Range& n : notPrintable) {
        if (r >= n.lo && r <= n.hi) return false;
    }
    return true;
}

}  // namespace

std::string Quote(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        auto [r, len] = decodeRune(s);
        if (r < 0) {
            // len is 1 here, so one bad byte is escaped and decoding resumes at the byte after it.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
        } else if (r == '"' || r == '\\') {
            out += '\\';
            out += char(r);
        } else if (isPrint(r)) {
            out.append(s.substr(0, len));
        } else {
            switch (r) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (r < 0x20 || r == 0x7f) {
                    out += fmt::format("\\x{:02x}", r);
                } else if (r < 0x10000) {
                    out += fmt::format("\\u{:04x}", r);
                } else {
                    out += fmt::format("\\U{:08x}", r);
                }
            }
        }
        s.remove_prefix(len);
    }
    out += '"';
    return out;
}

}  // namespace tunnel
