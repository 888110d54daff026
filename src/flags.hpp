// The command-line option parser and the options of vorl-tunnel.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tunnel {

// A set of named options, each bound to a variable that holds its default
// until parsing sets it. Syntax: "-name" or "--name"; a text option takes its
// value as "-name=value" or as the next argument; a boolean option is set by
// naming it or given "-name=value". Parsing stops before the first argument
// that is not an option (a lone "-" counts as one) or after "--".
class FlagSet {
public:
    void Bool(std::string name, bool* value, std::string help);
    void String(std::string name, std::string* value, std::string help);

    enum class Result { ok, help, error };

    // Parses args (without the program name). On Result::error, Error() holds
    // the message; on Result::help, -h, -help or --help was given.
    Result Parse(std::span<const std::string> args);
    const std::string& Error() const { return error_; }

    // The usage listing: one entry per option, sorted by name.
    std::string Defaults() const;

private:
    struct Flag {
        std::string name;
        std::variant<bool*, std::string*> value;
        std::string help;
        std::string defaultText;
    };

    const Flag* find(std::string_view name) const;
    Result fail(std::string message);

    std::vector<Flag> flags_;
    std::string error_;
};

// The parsed command line of vorl-tunnel.
struct Options {
    bool Profile = false;       // -P
    bool Version = false;       // -v
    std::string Mode = "s";     // -m
    std::string JsonFile;       // -c
    std::string YamlFile;       // -y
    std::string WhiteListFile;  // -w
};

struct ParseOutcome {
    FlagSet::Result result = FlagSet::Result::ok;
    Options options;     // valid when result is ok
    std::string error;   // the message when result is error
};

// Parses the arguments after the program name.
ParseOutcome ParseOptions(std::span<const std::string> args);

// "Usage of <program>:\n" followed by the usage listing.
std::string Usage(std::string_view program);

// The value in double quotes, with quotes, backslashes, control characters,
// non-printable characters and invalid UTF-8 escaped.
std::string Quote(std::string_view s);

}  // namespace tunnel
