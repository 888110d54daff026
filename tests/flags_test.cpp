/*
 * Checks command-line parsing and its texts against exact expected values. Accepted lines go
 * through ParseOptions and are compared as text, with Describe rendering both the parsed and the
 * wanted Options. Rejected lines are compared by their whole error message, and help requests by a
 * result of their own with no error text. The rest pins down the usage text, the order and
 * defaults of a flag listing, and the escapes of Quote, which Describe itself relies on.
 */
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "flags.hpp"

namespace tunnel {
namespace {

using Result = FlagSet::Result;

// A field missing here is never compared, so a new option must be added. Quote keeps an empty
// value visible: after "-m=" the text holds m="", not a bare m=.
std::string Describe(const Options& o) {
    return fmt::format("P={} v={} m={} c={} y={} w={}", o.Profile, o.Version, Quote(o.Mode), Quote(o.JsonFile),
                       Quote(o.YamlFile), Quote(o.WhiteListFile));
}

// Starts from default options, so a row states only what differs. The plain function pointer takes
// only lambdas without captures.
Options With(void (*edit)(Options&)) {
    Options o;
    edit(o);
    return o;
}

TEST(ParseOptions, AcceptedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        Options want;
    };
    const Options defaults;
    const Options profile = With([](Options& o) { o.Profile = true; });
    const Options client = With([](Options& o) { o.Mode = "c"; });
    // Rows for false values set -P first: "-P=0" alone would give the defaults even if its value
    // were ignored. A text flag takes the next argument whatever it looks like, so "-m", "-v" sets
    // the mode to "-v" and leaves Version alone.
    const Case cases[] = {
        {{}, defaults},
        {{"-P"}, profile},
        {{"--P"}, profile},
        {{"-P=1"}, profile},
        {{"-P=t"}, profile},
        {{"-P=T"}, profile},
        {{"-P=TRUE"}, profile},
        {{"-P=true"}, profile},
        {{"-P=True"}, profile},
        {{"-P", "-P=0"}, defaults},
        {{"-P", "-P=f"}, defaults},
        {{"-P", "-P=F"}, defaults},
        {{"-P", "-P=FALSE"}, defaults},
        {{"-P", "--P=false"}, defaults},
        {{"-P", "-P=False"}, defaults},
        // A boolean never takes the next argument: "false" is the first non-option.
        {{"-P", "false"}, profile},
        {{"-m", "c"}, client},
        {{"-m=c"}, client},
        {{"--m", "c"}, client},
        {{"--m=c"}, client},
        {{"-m", "s", "-m", "c"}, client},
        {{"-m=x", "-m=c"}, client},
        {{"-m", "-v"}, With([](Options& o) { o.Mode = "-v"; })},
        {{"-m", "-h"}, With([](Options& o) { o.Mode = "-h"; })},
        {{"-m="}, With([](Options& o) { o.Mode = ""; })},
        {{"-m", ""}, With([](Options& o) { o.Mode = ""; })},
        {{"-m=a=b"}, With([](Options& o) { o.Mode = "a=b"; })},
        {{"-c", "a.json", "-y=b.yaml", "--w", "list", "-v"}, With([](Options& o) {
             o.JsonFile = "a.json";
             o.YamlFile = "b.yaml";
             o.WhiteListFile = "list";
             // Set by the last argument, which shows that "list" was taken as the value of --w and
             // did not end parsing as a non-option.
             o.Version = true;
         })},
        // Parsing ends before the first non-option, a lone "-", or after "--".
        {{"-m", "c", "--", "-x"}, client},
        {{"-m", "c", "-", "-x"}, client},
        {{"-m", "c", "run", "-x"}, client},
        {{"-", "-P"}, defaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
        ParseOutcome out = ParseOptions(c.args);
        // Ends the whole test at the first row that fails to parse; later rows do not run.
        ASSERT_EQ(out.result, Result::ok) << out.error;
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(Describe(out.options), Describe(c.want));
    }
}

TEST(ParseOptions, RejectedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    // Messages name the flag with one dash and without its value ("--verbose=1" gives -verbose),
    // but a syntax error repeats the argument as typed. Names are case-sensitive, and "-Pv" is one
    // name, not two flags. The first bad argument decides: "-v", "-x", "-h" fails at -x before
    // help is reached.
    const Case cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--verbose=1"}, "flag provided but not defined: -verbose"},
        {{"-Pv"}, "flag provided but not defined: -Pv"},
        {{"-H"}, "flag provided but not defined: -H"},
        {{"-p"}, "flag provided but not defined: -p"},
        {{"-v", "-x", "-h"}, "flag provided but not defined: -x"},
        {{"-m"}, "flag needs an argument: -m"},
        {{"-P", "-c"}, "flag needs an argument: -c"},
        {{"--y"}, "flag needs an argument: -y"},
        {{"-w"}, "flag needs an argument: -w"},
        {{"---P"}, "bad flag syntax: ---P"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--="}, "bad flag syntax: --="},
        {{"-P=yes"}, "invalid boolean value \"yes\" for -P: parse error"},
        {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
        {{"--P=tRUE"}, "invalid boolean value \"tRUE\" for -P: parse error"},
        {{"-P=a\"b\\\n\t\x01"}, "invalid boolean value \"a\\\"b\\\\\\n\\t\\x01\" for -P: parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
        ParseOutcome out = ParseOptions(c.args);
        EXPECT_EQ(out.result, Result::error);
        EXPECT_EQ(out.error, c.want);
    }
}

TEST(ParseOptions, HelpRequests) {
    // Help ends parsing at once, so the undefined -x after -h raises no error.
    const std::vector<std::string> cases[] = {
        {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=1"}, {"-v", "-h"}, {"-m", "c", "-h", "-x"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(fmt::format("args: {}", fmt::join(args, " ")));
        ParseOutcome out = ParseOptions(args);
        EXPECT_EQ(out.result, Result::help);
        EXPECT_EQ(out.error, "");
    }
}

// Only -m shows a default, being the one text flag whose default is not empty. The help flags are
// accepted but not listed.
TEST(Usage, ExactListing) {
    EXPECT_EQ(Usage("./vorl-tunnel"),
              "Usage of ./vorl-tunnel:\n"
              "  -P\tEnable profile, it will create vorl-tunnel.prof file.\n"
              "  -c string\n"
              "    \tConfig file json\n"
              "  -m string\n"
              "    \tMode (s|c|r), s: server, c: client, r: redirect (default \"s\")\n"
              "  -v\tPrint version\n"
              "  -w string\n"
              "    \tWhite list file\n"
              "  -y string\n"
              "    \tConfig file yaml\n");
}

// Registered as z, a, B but listed as B, a, z: sorted by byte value, capitals first.
TEST(FlagSet, ListsNonEmptyTextDefaultsQuoted) {
    // True, yet the listing shows no default for it: only text flags get one.
    bool b = true;
    std::string s = "a\"b";
    std::string empty;
    FlagSet fs;
    fs.String("z", &s, "zed");
    fs.String("a", &empty, "ay");
    fs.Bool("B", &b, "bee");
    EXPECT_EQ(fs.Defaults(), "  -B\tbee\n  -a string\n    \tay\n  -z string\n    \tzed (default \"a\\\"b\")\n");
}

TEST(Quote, EscapesLikeAQuotedLiteral) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xc2\x85", R"("\u0085")"},          // C1 control
        {"\xc2\xa0", R"("\u00a0")"},          // no-break space
        {"\xe2\x80\xa8", R"("\u2028")"},      // line separator
        {"\xef\xbb\xbf", R"("\ufeff")"},      // byte order mark
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
        {"\xff", R"("\xff")"},
        {"a\xc3", R"("a\xc3")"},              // truncated sequence
        {"\xc0\x80", R"("\xc0\x80")"},        // overlong NUL
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
    };
    for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace tunnel
