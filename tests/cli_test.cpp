// The built program run as a child process: command line, configuration
// loading, mode dispatch, signals and the profile file.

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fmt/ranges.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "flags.hpp"
#include "support/pprof.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::RunProcess;
using testsupport::SpawnOptions;
using testsupport::TempDir;

// The path of the program under test, from a macro the build must define as a string literal.
// Every child in the tests is started from it.
const std::string bin = VORL_TUNNEL_BIN;
// Must stay below bin, because objects at namespace scope in one file are initialised in the order
// of their definitions. The tests compare the child's stderr with this text character for
// character, so it is built from the same path the child is started with.
const std::string usage = tunnel::Usage(bin);
// Passed to each wait separately, so it limits a single wait and not a whole test. Interrupt uses
// it just for its last wait, after the short ones in its loop.
constexpr auto bound = 20s;

// Whether line starts with "YYYY/MM/DD HH:MM:SS ".
bool HasTimePrefix(std::string_view line) {
    // A 'd' stands for one digit and any other character for itself. The shape is 20 characters
    // long with its final space, and Messages cuts off the same 20, so the two have to change
    // together.
    constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    // Keeps the loop from indexing past the end of a short line. A line of exactly 20 characters
    // can still pass and then yields an empty message.
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // The cast is needed because isdigit is undefined for negative values other than EOF,
        // which a plain char can hold for bytes above 127.
        bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// The messages of the log lines in out, each checked for its date and time
// prefix; a line without one is returned whole, marked.
std::vector<std::string> Messages(const std::string& out) {
    std::vector<std::string> msgs;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) msgs.push_back(HasTimePrefix(line) ? line.substr(20) : "NO PREFIX: " + line);
    // getline returns an unterminated last line just like a terminated one, so the missing line
    // break has to be looked for here. The extra element makes an exact comparison with the
    // expected lines fail. Empty output gives an empty list.
    if (!out.empty() && out.back() != '\n') msgs.push_back("NO LINE BREAK");
    return msgs;
}

using Lines = std::vector<std::string>;

// What a process with a legacy Cipher and without TLS says at start-up.
std::string Sealing(const std::string& cipher) {
    // The cipher name goes in as it was configured, even an unknown one: the aes-512-gcm cases
    // expect this line as well as the warning about the unknown name.
    return "Warning: Cipher " + cipher +
           " seals stream payloads only and protects neither their confidentiality nor their integrity; "
           "Transport \"tls\" does";
}

// A server without a white list or a cipher says so once it has started.
const std::string openRelay =
    "Warning: no white list and no client authentication (Transport \"tls\" or Cipher): the server relays to any "
    "target for anyone who can reach it";

// text with every "ADDR" replaced by addr.
std::string WithAddr(std::string text, const std::string& addr) {
    // The search goes on behind the inserted text, so an addr that itself contained "ADDR" would
    // not be replaced again and again.
    for (size_t at = text.find("ADDR"); at != std::string::npos; at = text.find("ADDR", at + addr.size())) {
        text.replace(at, 4, addr);
    }
    return text;
}

// The child creates vorl-tunnel.prof under a relative name, so its working directory decides where
// the file ends up. The directory must still exist when the child is started.
SpawnOptions InDir(const TempDir& d) {
    SpawnOptions opts;
    opts.cwd = d.Path().string();
    return opts;
}

// Configuration files for every test; listeners on system-chosen ports.
class Cli : public ::testing::Test {
protected:
    // googletest builds a new fixture for every test and calls this first, so a test may overwrite
    // or remove its files without touching another test's.
    void SetUp() override {
        json = dir.Write("good.json", R"({"ServerAddr": "127.0.0.1:0", "RedirServerAddr": "127.0.0.1:0",
            "Services": [{"LocalAddr": "127.0.0.1:0", "RemoteAddr": "127.0.0.1:9"}]})");
        // Client and redirect mode refuse to dial port 0.
        dialJson = dir.Write("dial.json", R"({"ServerAddr": "127.0.0.1:9", "RedirServerAddr": "127.0.0.1:0",
            "Services": [{"LocalAddr": "127.0.0.1:0", "RemoteAddr": "127.0.0.1:9"}]})");
        yaml = dir.Write("good.yaml", "server_addr: 127.0.0.1:0\nredir_server_addr: 127.0.0.1:0\n");
        whiteList = dir.Write("white.list", "127.0.0.1:9\n");
    }

    // The line a mode's listener logs once it listens, with the test configuration.
    static std::string ListenLine(const std::string& mode) {
        // The addresses repeat those in SetUp's files, so both places must change together. The
        // log shows an address as configured: port 0 stays 0 here, whatever port the system has
        // picked.
        if (mode == "c") return "Listen on: 127.0.0.1:0 Remote server: 127.0.0.1:9";
        if (mode == "r") return "Redir Server Listen on: 127.0.0.1:0";
        return "Listen on: 127.0.0.1:0";
    }

    // Starts the program and waits until it handles SIGINT and SIGHUP.
    std::unique_ptr<Process> StartRunning(const std::vector<std::string>& args, const std::string& startLine,
                                          const SpawnOptions& opts = {}) {
        auto p = std::make_unique<Process>(bin, args, opts);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns one. After a failure the test therefore goes on with
        // the process as it is.
        EXPECT_TRUE(p->WaitStdout(startLine, bound)) << "no \"" << startLine << "\"; stdout: " << p->Stdout();
        // The listener's line does not show that the handlers are in place. Until they are, SIGINT
        // and SIGHUP have their default action and would kill the child, so that neither "Server
        // Exit" nor exit status 1 would be seen.
        EXPECT_TRUE(p->WaitCatching(SIGINT, bound));
        EXPECT_TRUE(p->WaitCatching(SIGHUP, bound));
        return p;
    }

    // Ends p with SIGINT. A SIGINT that arrives while another signal is still
    // pending is dropped, so it is sent again until the process ends.
    static testsupport::ExitStatus Interrupt(Process& p) {
        // At most 50 signals with 200 ms after each, so about 10 s, then one last wait without a
        // further signal. A process that ends early returns its status from within the loop.
        for (int attempt = 0; attempt < 50; ++attempt) {
            p.Signal(SIGINT);
            if (auto st = p.Wait(200ms)) return *st;
        }
        // A process that outlives this wait too yields a default ExitStatus instead of an empty
        // optional, so callers can check the result without testing it first.
        return p.Wait(bound).value_or(testsupport::ExitStatus{});
    }

    TempDir dir;
    // Paths of the files SetUp writes. dialJson differs from json just in the port of ServerAddr,
    // 9 instead of 0: json is for server mode, dialJson for the modes that dial that address.
    std::string json, dialJson, yaml, whiteList;
};

TEST_F(Cli, VersionComesFirstAndExitsZero) {
    // The missing file and the unknown mode would each end the program with status 1. Status 0 and
    // a single version line show that -v is acted on before either is looked at.
    auto r = RunProcess(bin, {"-v", "-c", dir / "missing.json", "-m", "bogus"});
    EXPECT_TRUE(r.status.Exited(0)) << r.status.String();
    EXPECT_EQ(Messages(r.out), Lines{"vorl-tunnel Version: 1.0"});
    EXPECT_EQ(r.err, "");

    // Before the profile too: no file is made.
    r = RunProcess(bin, {"-P", "-v"}, InDir(dir));
    EXPECT_TRUE(r.status.Exited(0)) << r.status.String();
    EXPECT_EQ(Messages(r.out), Lines{"vorl-tunnel Version: 1.0"});
    EXPECT_FALSE(std::filesystem::exists(dir / "vorl-tunnel.prof"));
}

TEST_F(Cli, CommandLineErrorsPrintMessageAndUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // In {"-P", "-c"} the boolean -P takes no value from the next argument, so it is -c that lacks
    // one. For "--mode=s" the message names the flag with one dash and without its value. The tab
    // case shows that a bad value is quoted with escapes: the child prints a backslash and a t.
    const Case cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"-c", json, "--mode=s"}, "flag provided but not defined: -mode"},
        {{"-m"}, "flag needs an argument: -m"},
        {{"-P", "-c"}, "flag needs an argument: -c"},
        {{"---c", json}, "bad flag syntax: ---c"},
        {{"-P=maybe"}, "invalid boolean value \"maybe\" for -P: parse error"},
        {{"-v=\t"}, "invalid boolean value \"\\t\" for -v: parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
        auto r = RunProcess(bin, c.args);
        // Status 2 is for a command line that cannot be parsed. Problems with the configuration or
        // the mode, which come later, give 1.
        EXPECT_TRUE(r.status.Exited(2)) << r.status.String();
        // The message is not a log line: it goes to stderr without date and time, so it is
        // compared directly and not through Messages.
        EXPECT_EQ(r.err, c.message + "\n" + usage);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Cli, HelpPrintsUsageAndExitsZero) {
    // In the last case -h stands before the undefined -x. Parsing stops at -h; had it gone on, -x
    // would have given status 2 and a message ahead of the usage text.
    const std::vector<std::string> cases[] = {{"-h"}, {"-help"}, {"--help"}, {"-m", "c", "-h", "-x"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(fmt::format("args: {}", fmt::join(args, " ")));
        auto r = RunProcess(bin, args);
        EXPECT_TRUE(r.status.Exited(0)) << r.status.String();
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Cli, ConfigurationProblemsPrintUsageAndExitOne) {
    std::filesystem::create_directory(dir / "sub");
    // The link has to be reported as a directory, which shows that the status check follows
    // symbolic links.
    std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
    std::string emptyJson = dir.Write("empty.json", "");
    // A file with nothing but a comment holds no YAML document and is expected to fail like an
    // empty JSON file, with "EOF".
    std::string emptyYaml = dir.Write("empty.yaml", "# nothing\n");
    std::string badJson = dir.Write("bad.json", R"({"PoolSize": "ten"})");
    std::string badYaml = dir.Write("bad.yaml", "services: [\n");
    std::string badTimeout = dir.Write("timeout.yaml", "half_close_timeout: -5\n");
    std::string badLogLevel = dir.Write("level.json", R"({"LogLevel": "trace"})");

    // A socket passes the status check but can't be opened.
    std::string sock = dir / "sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // No terminator is copied; addr{} has already zeroed the array. The path must be shorter than
    // sun_path, which has 108 bytes on Linux, so the temporary directory's name cannot be very
    // long.
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    // bind creates the socket file. Opening such a file fails with ENXIO, whose text is the "no
    // such device or address" expected below.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Without -c and -y the path is empty, hence the gap in "stat : no such file". The cases with
    // -m "server" and -m "" expect the configuration error and not "Unknown Mode", as the file is
    // loaded before the mode is judged. In the sums of strings, / binds tighter than +, so dir /
    // "sub" is a complete path before the text is joined on.
    const Case cases[] = {
        {{}, "stat : no such file or directory"},
        {{"-c", ""}, "stat : no such file or directory"},
        {{"-m", "c"}, "stat : no such file or directory"},
        {{"-c", dir / "missing.json"}, "stat " + dir / "missing.json" + ": no such file or directory"},
        {{"-c", dir / "sub"}, "File " + dir / "sub" + " is directory"},
        {{"-c", dir / "link"}, "File " + dir / "link" + " is directory"},
        {{"-y", dir / "link", "-c", json}, "File " + dir / "link" + " is directory"},
        {{"-c", json, "-y", dir / "missing.yaml"}, "stat " + dir / "missing.yaml" + ": no such file or directory"},
        {{"-c", sock}, "open " + sock + ": no such device or address"},
        {{"-c", emptyJson}, "EOF"},
        {{"-y", emptyYaml}, "EOF"},
        {{"-c", badJson, "-m", "server"}, "json: PoolSize must be an integer, not string"},
        {{"-y", badYaml, "-m", ""}, "yaml: line 2, column 1: end of sequence flow not found"},
        {{"-y", badTimeout, "-m", "s"}, "yaml: half_close_timeout must be a whole number of seconds from 0 to 2147483647, not -5"},
        {{"-c", badLogLevel, "-m", "c"}, R"(json: LogLevel must be "info" or "debug", not "trace")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
        auto r = RunProcess(bin, c.args);
        EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
        // Here the message is a log line on stdout while the usage text goes to stderr, unlike
        // command line errors, which put both on stderr.
        EXPECT_EQ(Messages(r.out), Lines{c.message});
        EXPECT_EQ(r.err, usage);
    }
    ::close(fd);
}

TEST_F(Cli, UnknownModeOnlyAfterConfigurationLoads) {
    // The mode has to match exactly: a long name, a capital letter, an empty string, a trailing
    // space and two letters at once are all refused.
    const std::vector<std::string> cases[] = {
        {"-c", json, "-m", "server"},
        {"-c", json, "-m", "S"},
        {"-c", json, "-m", ""},
        {"-c", json, "-m", "s "},
        {"-y", yaml, "-m", "cr"},
        // -y wins: the missing JSON path is never looked at.
        {"-c", dir / "missing.json", "-y", yaml, "-m", "x"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(fmt::format("args: {}", fmt::join(args, " ")));
        auto r = RunProcess(bin, args);
        EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
        // The only line, so no "Start ... Mode" message comes before it. Unlike a configuration
        // problem, an unknown mode does not print the usage text either.
        EXPECT_EQ(Messages(r.out), Lines{"Unknown Mode"});
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Cli, SigintEndsEveryModeWithServerExit) {
    const std::pair<std::string, std::string> modes[] = {
        {"s", "Start Server Mode"}, {"c", "Start Client Mode"}, {"r", "Start Redirect Mode"}};
    for (const auto& [mode, startLine] : modes) {
        SCOPED_TRACE("mode " + mode);
        auto p = StartRunning({"-m", mode, "-c", mode == "s" ? json : dialJson}, ListenLine(mode));
        // One plain signal, not Interrupt: nothing else is pending that could get in its way, so a
        // single SIGINT has to be enough in every mode.
        p->Signal(SIGINT);
        auto st = p->Wait(bound);
        // Must be fatal, since st is dereferenced below and is empty if the process has not ended
        // in time.
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->Exited(1)) << st->String();
        Lines want{startLine, ListenLine(mode), "Server Exit"};
        // The warning belongs between the start line and the listener's line. The good.json server
        // has neither a white list nor a cipher; client and redirect mode do not give this
        // warning.
        if (mode == "s") want.insert(want.begin() + 1, openRelay);
        EXPECT_EQ(Messages(p->Stdout()), want);
        EXPECT_EQ(p->Stderr(), "");
    }
}

TEST_F(Cli, YamlConfigurationWinsOverJson) {
    // No -m is given, so this also shows that server mode is the default. The JSON path does not
    // exist, and an attempt to read it would end the program before it listens.
    auto p = StartRunning({"-c", dir / "missing.json", "-y", yaml}, ListenLine("s"));
    EXPECT_TRUE(Interrupt(*p).Exited(1));
    // The parentheses around Lines{...} are needed: the preprocessor does not treat braces as
    // grouping and would split the macro's arguments at the commas inside them.
    EXPECT_EQ(Messages(p->Stdout()), (Lines{"Start Server Mode", openRelay, ListenLine("s"), "Server Exit"}));
}

TEST_F(Cli, SighupWithoutWhiteListLogsNothing) {
    auto p = StartRunning({"-c", json}, ListenLine("s"));
    // The default action of SIGHUP would end the process. That it lives on until SIGINT, with no
    // line logged in between, shows the signal is caught and has nothing to reload.
    p->Signal(SIGHUP);
    auto st = Interrupt(*p);
    EXPECT_TRUE(st.Exited(1)) << st.String();
    EXPECT_EQ(Messages(p->Stdout()), (Lines{"Start Server Mode", openRelay, ListenLine("s"), "Server Exit"}));
}

TEST_F(Cli, WhiteListLoadedAtStartAndOnSighupInServerMode) {
    auto p = StartRunning({"-c", json, "-w", whiteList}, ListenLine("s"));
    p->Signal(SIGHUP);
    // Wait for the reload before interrupting; otherwise SIGINT could end the server before the
    // reload line is written and the comparison below would fail at random.
    EXPECT_TRUE(p->WaitStdout("Reload white list from: " + whiteList, bound));
    auto st = Interrupt(*p);
    EXPECT_TRUE(st.Exited(1)) << st.String();
    // openRelay is missing from these lines because the list has an entry. The list is loaded
    // before the listener starts, so its line comes first.
    EXPECT_EQ(Messages(p->Stdout()), (Lines{"Start Server Mode", "Load white list from: " + whiteList, ListenLine("s"),
                                            "Reload white list from: " + whiteList, "Server Exit"}));
}

TEST_F(Cli, WhiteListIgnoredInOtherModes) {
    const std::pair<std::string, std::string> modes[] = {{"c", "Start Client Mode"}, {"r", "Start Redirect Mode"}};
    for (const auto& [mode, startLine] : modes) {
        SCOPED_TRACE("mode " + mode);
        // The white list is a valid one, so the missing "Load" and "Reload" lines come from the
        // mode and not from a file that could not be read.
        auto p = StartRunning({"-m", mode, "-c", dialJson, "-w", whiteList}, ListenLine(mode));
        p->Signal(SIGHUP);
        auto st = Interrupt(*p);
        EXPECT_TRUE(st.Exited(1)) << st.String();
        EXPECT_EQ(Messages(p->Stdout()), (Lines{startLine, ListenLine(mode), "Server Exit"}));
    }
}

TEST_F(Cli, MalformedPortEndsStartUpWithStatusOne) {
    // Where an address is used, and the text its failure names it with.
    struct Place {
        std::string mode;
        Lines startLines;
        std::string json, context;
    };
    // The server case sets a Cipher, which replaces the open relay warning by the Sealing line.
    // Each JSON text has one ADDR, placed in the setting under test, while the other addresses are
    // usable, so that the failure can come from that setting alone.
    const Place places[] = {
        {"s", {"Start Server Mode", Sealing("aes-128-gcm")}, R"({"ServerAddr": "ADDR", "Cipher": "aes-128-gcm"})",
         "listen tcp"},
        {"c", {"Start Client Mode"},
         R"({"ServerAddr": "127.0.0.1:9", "Services": [{"LocalAddr": "ADDR", "RemoteAddr": "127.0.0.1:9"}]})",
         "listen tcp"},
        {"c", {"Start Client Mode"},
         R"({"ServerAddr": "ADDR", "Services": [{"LocalAddr": "127.0.0.1:0", "RemoteAddr": "127.0.0.1:9"}]})",
         "dial tcp"},
        {"r", {"Start Redirect Mode"}, R"({"ServerAddr": "127.0.0.1:9", "RedirServerAddr": "ADDR"})", "listen tcp"},
        {"r", {"Start Redirect Mode"}, R"({"ServerAddr": "ADDR", "RedirServerAddr": "127.0.0.1:0"})", "dial tcp"},
        // Every address of a server list, not only the first.
        {"c", {"Start Client Mode"},
         R"({"ServerAddrs": ["127.0.0.1:9", "ADDR"], "Services": [{"LocalAddr": "127.0.0.1:0", "RemoteAddr": "127.0.0.1:9"}]})",
         "dial tcp"},
        {"r", {"Start Redirect Mode"}, R"({"ServerAddrs": ["ADDR", "127.0.0.1:9"], "RedirServerAddr": "127.0.0.1:0"})",
         "dial tcp"},
    };
    // A resolver would wrap the numbers modulo 65536, or read past a sign or space.
    const std::pair<std::string, std::string> addrs[] = {
        {"127.0.0.1:84936", "invalid port"},
        {":65536", "invalid port"},
        {"127.0.0.1:4294984296", "invalid port"},
        {"[::1]:+17001", "Service not found"},
        {"127.0.0.1: 17002", "Service not found"},
    };
    // Seven places with five addresses each give 35 runs, and all of them must end by themselves
    // before anything listens.
    for (const Place& place : places) {
        // Taken modulo 65536, 84936 would be 19400, 65536 would be 0 and 4294984296 would be
        // 17000, all of which a listener would accept. The ports with a sign or a space are not
        // plain digits and fail as unknown service names instead.
        for (const auto& [addr, cause] : addrs) {
            SCOPED_TRACE(place.mode + " " + WithAddr(place.json, addr));
            // The same file is rewritten in each round. That is fine because RunProcess returns
            // the exit status, so the previous child no longer needs it.
            const std::string config = dir.Write("addr.json", WithAddr(place.json, addr));
            auto r = RunProcess(bin, {"-m", place.mode, "-c", config});
            EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
            Lines want = place.startLines;
            // For the first place and ":65536" this gives "listen tcp :65536: invalid port".
            want.push_back(place.context + " " + addr + ": " + cause);
            EXPECT_EQ(Messages(r.out), want);
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(Cli, AddressFormsThatWorkedStillStart) {
    struct Case {
        std::string mode, json, listenLine;
    };
    // The server cases have a Cipher, so that they are not open relays.
    const Case cases[] = {
        // An empty address, an empty host, IPv6, a host name, leading zeros.
        {"s", R"({"Cipher": "aes-128-gcm"})", "Listen on: "},
        {"s", R"({"ServerAddr": ":0", "Cipher": "aes-128-gcm"})", "Listen on: :0"},
        {"s", R"({"ServerAddr": "[::1]:0", "Cipher": "aes-128-gcm"})", "Listen on: [::1]:0"},
        {"s", R"({"ServerAddr": "localhost:00000", "Cipher": "aes-128-gcm"})", "Listen on: localhost:00000"},
        {"r", R"({"ServerAddr": "[::1]:9"})", "Redir Server Listen on: "},
        // A dial address: a service name, a host that is not resolved before a
        // connection needs it, an empty host.
        {"c", R"({"ServerAddr": "127.0.0.1:http", "Services": [{"LocalAddr": ":0", "RemoteAddr": "127.0.0.1:9"}]})",
         "Listen on: :0 Remote server: 127.0.0.1:9"},
        {"c", R"({"ServerAddr": "server.invalid:9", "Services": [{"LocalAddr": "127.0.0.1:0", "RemoteAddr": "x:9"}]})",
         "Listen on: 127.0.0.1:0 Remote server: x:9"},
        {"r", R"({"ServerAddr": ":9", "RedirServerAddr": "127.0.0.1:0"})", "Redir Server Listen on: 127.0.0.1:0"},
        // A server list: no warning that a server address is missing.
        {"c",
         R"({"ServerAddrs": ["127.0.0.1:9", "server.invalid:http", "[::1]:9"], "Services": [{"LocalAddr": "127.0.0.1:0", "RemoteAddr": "x:9"}]})",
         "Listen on: 127.0.0.1:0 Remote server: x:9"},
        {"r", R"({"ServerAddrs": [":9"], "RedirServerAddr": "127.0.0.1:0"})", "Redir Server Listen on: 127.0.0.1:0"},
        // The server listens on ServerAddr and ignores a list.
        {"s", R"({"ServerAddr": "127.0.0.1:0", "ServerAddrs": ["127.0.0.1:9", "x"], "Cipher": "aes-128-gcm"})",
         "Listen on: 127.0.0.1:0"},
    };
    // The lines expected before the listener's line, by mode. Every server case must therefore use
    // the cipher aes-128-gcm, or its Sealing line would not match.
    const std::map<std::string, Lines> startLines = {{"s", {"Start Server Mode", Sealing("aes-128-gcm")}},
                                                      {"c", {"Start Client Mode"}},
                                                      {"r", {"Start Redirect Mode"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.json);
        auto p = StartRunning({"-m", c.mode, "-c", dir.Write("addr.json", c.json)}, c.listenLine);
        auto st = Interrupt(*p);
        EXPECT_TRUE(st.Exited(1)) << st.String();
        Lines want = startLines.at(c.mode);
        want.insert(want.end(), {c.listenLine, "Server Exit"});
        // An exact comparison, so it also shows that no further warning was logged, such as one
        // about a missing server address when ServerAddrs is set.
        EXPECT_EQ(Messages(p->Stdout()), want);
    }
}

TEST_F(Cli, ServerAddrAndServerAddrsTogetherEndStartUp) {
    struct Case {
        std::string mode, file, content, startLine, keys;
    };
    // Both settings hold the same address and are still refused: it is their presence together
    // that counts, not a contradiction. The message spells the keys as the file's format does.
    const Case cases[] = {
        {"c", "both.json", R"({"ServerAddr": "127.0.0.1:9", "ServerAddrs": ["127.0.0.1:9"]})", "Start Client Mode",
         "ServerAddrs: set together with ServerAddr"},
        {"r", "both.yaml", "server_addr: 127.0.0.1:9\nserver_addrs: [127.0.0.1:9]\nredir_server_addr: 127.0.0.1:0\n",
         "Start Redirect Mode", "server_addrs: set together with server_addr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.Write(c.file, c.content);
        // The file's extension picks the option, since the program is told the format by -c or -y.
        auto r = RunProcess(bin, {"-m", c.mode, c.file.ends_with(".yaml") ? "-y" : "-c", path});
        EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
        // The start line comes first, so this check is made after the mode has been chosen. The
        // configuration itself has loaded, which is why no usage text is expected on stderr.
        EXPECT_EQ(Messages(r.out), (Lines{c.startLine, path + ": " + c.keys + "; use one of them"}));
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Cli, WhiteListThatCannotBeLoadedEndsTheServer) {
    std::filesystem::create_directory(dir / "sub");
    // A socket passes the status check but can't be opened.
    const std::string sock = dir / "sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The same limit holds as for the socket in the configuration test: the path has to fit into
    // sun_path with its terminator.
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // The directory message differs from the one for -c and -y and does not name the path. The
    // other two have the same form as for a configuration file.
    const std::pair<std::string, std::string> cases[] = {
        {dir / "missing", "stat " + dir / "missing" + ": no such file or directory"},
        {dir / "sub", "White list file is directory not file"},
        {sock, "open " + sock + ": no such device or address"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        auto r = RunProcess(bin, {"-c", json, "-w", path});
        EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
        // No listener line follows: at start-up a list that cannot be loaded ends the server,
        // whereas a failed reload leaves it running.
        EXPECT_EQ(Messages(r.out), (Lines{"Start Server Mode", message}));
        EXPECT_EQ(r.err, "");
    }
    ::close(fd);
}

TEST_F(Cli, WhiteListWarningsAfterEveryLoadAndFailedReloadKeepsRunning) {
    // Of the three entries the first has a host name and the second a trailing space, so two can
    // never match and the first of them is quoted in the warning. The third is usable.
    const std::string list = dir.Write("warn.list", "example.com:80\n127.0.0.1:9 \n127.0.0.1:9\n");
    const std::string loaded = "Load white list from: " + list;
    const std::string reloaded = "Reload white list from: " + list;
    const std::string neverMatch =
        "Warning: 2 white list entries can never match a target, the first: \"example.com:80\"";
    const std::string noEntries = "Warning: the white list has no entries: every target is allowed";
    auto p = StartRunning({"-c", json, "-w", list}, ListenLine("s"));

    dir.Write("warn.list", "\n127.0.0.1:9\n");  // no entry before the empty line
    p->Signal(SIGHUP);
    // The reload must be finished before the file is removed, or the child could find it gone
    // already. It also keeps the two SIGHUPs apart, as a second one sent while the first is
    // pending would be lost.
    ASSERT_TRUE(p->WaitStdout(noEntries, bound)) << p->Stdout();
    std::filesystem::remove(list);
    p->Signal(SIGHUP);
    // The text is just the start of the expected line; WaitStdout looks for a part of the output,
    // while the full line is compared at the end.
    ASSERT_TRUE(p->WaitStdout("stat " + list, bound)) << p->Stdout();

    auto st = Interrupt(*p);
    EXPECT_TRUE(st.Exited(1)) << st.String();
    // The failed reload logs its error without a "Reload" line. The reload that leaves the list
    // without entries gives noEntries but does not repeat the open relay warning.
    EXPECT_EQ(Messages(p->Stdout()), (Lines{"Start Server Mode", loaded, neverMatch, ListenLine("s"), reloaded,
                                            noEntries, "stat " + list + ": no such file or directory",
                                            "Server Exit"}));
}

TEST_F(Cli, WarningsForSettingsThatFailEveryConnection) {
    struct Case {
        std::string mode, json;
        std::vector<std::string> extraArgs;
        Lines lines;  // up to the line that shows the mode has started
    };
    const std::string emptyList = dir.Write("empty.list", "");
    const std::string unknownCipher = "Warning: unknown Cipher \"aes-512-gcm\" (known: aes-128-gcm, aes-192-gcm, "
                                      "aes-256-gcm): every stream will fail";
    const std::string noServer = "Warning: no ServerAddr: every connection to the server will fail";
    // An unknown cipher still counts as a cipher: the server logs Sealing and unknownCipher but
    // not openRelay. PoolSize -1 is merely warned about, while a size above the maximum ends
    // start-up. A client without Services has no listener, so its warning is the last line there
    // is to wait for.
    const Case cases[] = {
        {"s",
         R"({"ServerAddr": "127.0.0.1:0", "Cipher": "aes-128-gcm"})",
         {},
         {"Start Server Mode", Sealing("aes-128-gcm"), ListenLine("s")}},
        {"s",
         R"({"ServerAddr": "127.0.0.1:0", "Cipher": "aes-512-gcm"})",
         {},
         {"Start Server Mode", Sealing("aes-512-gcm"), unknownCipher, ListenLine("s")}},
        // A list with no entries allows every target.
        {"s",
         R"({"ServerAddr": "127.0.0.1:0"})",
         {"-w", emptyList},
         {"Start Server Mode", "Load white list from: " + emptyList,
          "Warning: the white list has no entries: every target is allowed", openRelay, ListenLine("s")}},
        {"c",
         R"({"PoolSize": -1, "Services": [{"LocalAddr": "127.0.0.1:0", "RemoteAddr": "127.0.0.1:9"}]})",
         {},
         {"Start Client Mode", noServer, "Warning: PoolSize -1 is below 0: every connection to the server will fail",
          ListenLine("c")}},
        {"c",
         R"({"ServerAddr": "127.0.0.1:9"})",
         {},
         {"Start Client Mode", "Warning: no Services: client mode listens for nothing"}},
        {"r",
         R"({"Cipher": "aes-512-gcm", "RedirServerAddr": "127.0.0.1:0"})",
         {},
         {"Start Redirect Mode", Sealing("aes-512-gcm"), unknownCipher, noServer, ListenLine("r")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.json);
        std::vector<std::string> args{"-m", c.mode, "-c", dir.Write("settings.json", c.json)};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        // The last line of a case doubles as the sign that the program is up, so it must be the
        // last one logged before the signals.
        auto p = StartRunning(args, c.lines.back());
        auto st = Interrupt(*p);
        EXPECT_TRUE(st.Exited(1)) << st.String();
        Lines want = c.lines;
        want.push_back("Server Exit");
        EXPECT_EQ(Messages(p->Stdout()), want);
        EXPECT_EQ(p->Stderr(), "");
    }
}

// A member or key that matches no setting is named in a warning as soon as
// the file is read, and otherwise ignored; so is a file given as the other
// kind. A misspelled ServerAddr no longer starts a server silently.
TEST_F(Cli, UnknownKeysAndAFileOfTheOtherKindAreNamedAtStartUp) {
    struct Case {
        std::string option, file, content;
        Lines lines;  // with FILE for the file's path; up to the listener's line
    };
    // "Cipher" is not a YAML key, so in both -y cases it is ignored and the server runs without a
    // cipher: openRelay is expected there and Sealing in the JSON case. JSON given with -y still
    // loads and starts, after a hint and a warning about the key.
    const Case cases[] = {
        {"-c", "typo.json", R"({"ServerAddr": "127.0.0.1:0", "ServerAdr": "127.0.0.1:42001", "Cipher": "aes-128-gcm"})",
         {R"(Warning: FILE: unknown key "ServerAdr" ignored (did you mean "ServerAddr"?))", "Start Server Mode",
          Sealing("aes-128-gcm"), ListenLine("s")}},
        {"-y", "typo.yaml", "server_addr: 127.0.0.1:0\nCipher: aes-128-gcm\n",
         {R"(Warning: FILE: unknown key "Cipher" ignored (did you mean "cipher"?))", "Start Server Mode", openRelay,
          ListenLine("s")}},
        // JSON is YAML too: the YAML reader sees none of its PascalCase keys.
        {"-y", "server.json", R"({"server_addr": "127.0.0.1:0", "Cipher": "aes-128-gcm"})",
         {"Warning: FILE: read as YAML (-y) but looks like JSON: give it with -c",
          R"(Warning: FILE: unknown key "Cipher" ignored (did you mean "cipher"?))", "Start Server Mode", openRelay,
          ListenLine("s")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.Write(c.file, c.content);
        auto p = StartRunning({"-m", "s", c.option, path}, c.lines.back());
        auto st = Interrupt(*p);
        EXPECT_TRUE(st.Exited(1)) << st.String();
        Lines want;
        // Taken by value because FILE is replaced in it and c is const. Only the first FILE in a
        // line is replaced, which is enough for these cases.
        for (std::string line : c.lines) {
            if (size_t at = line.find("FILE"); at != std::string::npos) line.replace(at, 4, path);
            want.push_back(line);
        }
        want.push_back("Server Exit");
        EXPECT_EQ(Messages(p->Stdout()), want);
    }

    // YAML given with -c does not load: the error, then the hint.
    const std::string path = dir.Write("server.yaml", "server_addr: 127.0.0.1:0\npassword: pw\n");
    auto r = RunProcess(bin, {"-m", "s", "-c", path});
    EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
    // The hint follows the error and does not change the outcome: status 1 and the usage text, as
    // for other files that do not load.
    EXPECT_EQ(Messages(r.out), (Lines{"json: syntax error at line 1, column 1",
                                      "Warning: " + path + ": read as JSON (-c) but looks like YAML: give it with -y"}));
    EXPECT_EQ(r.err, usage);
}

TEST_F(Cli, SettingsThatCanNeverWorkEndStartUpWithStatusOne) {
    struct Case {
        std::string mode, file, content, startLine, message;  // message: with FILE for the file's path
    };
    const Case cases[] = {
        {"c", "zero.json", R"({"ServerAddr": "127.0.0.1:0", "Services": [{"LocalAddr": "127.0.0.1:0", "RemoteAddr": "127.0.0.1:9"}]})",
         "Start Client Mode", "dial tcp 127.0.0.1:0: port 0 cannot be dialled"},
        {"c", "empty.json", R"({"ServerAddr": "127.0.0.1:"})", "Start Client Mode",
         "dial tcp 127.0.0.1:: port 0 cannot be dialled"},
        {"r", "zero.yaml", "server_addr: localhost:00\nredir_server_addr: 127.0.0.1:0\n", "Start Redirect Mode",
         "dial tcp localhost:00: port 0 cannot be dialled"},
        // Every address of a server list.
        {"c", "list.json", R"({"ServerAddrs": ["127.0.0.1:9", "[::1]:0"]})", "Start Client Mode",
         "dial tcp [::1]:0: port 0 cannot be dialled"},
        {"c", "pool.json", R"({"ServerAddr": "127.0.0.1:9", "PoolSize": 1000000000000})", "Start Client Mode",
         "FILE: PoolSize: 1000000000000 is above the maximum of 4096"},
        {"r", "pool.yaml", "server_addr: 127.0.0.1:9\npool_size: 4097\nredir_server_addr: 127.0.0.1:0\n",
         "Start Redirect Mode", "FILE: pool_size: 4097 is above the maximum of 4096"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + c.content);
        const std::string path = dir.Write(c.file, c.content);
        auto r = RunProcess(bin, {"-m", c.mode, c.file.ends_with(".yaml") ? "-y" : "-c", path});
        EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
        std::string message = c.message;
        // The pool messages begin with the file's path; those about a dial address do not name the
        // file and stay as they are.
        if (message.starts_with("FILE")) message.replace(0, 4, path);
        EXPECT_EQ(Messages(r.out), (Lines{c.startLine, message}));
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Cli, ServiceWithoutUsablePortIsNamedInAWarningAndStillListens) {
    // The largest pool starts.
    const std::string server = R"("ServerAddr": "127.0.0.1:9", "PoolSize": 4096)";
    // The same kinds of bad port end start-up when they are in a server address. In the RemoteAddr
    // of a service they give just a warning, since that address concerns one service alone.
    const std::pair<std::string, std::string> remotes[] = {
        {"127.0.0.1:99999", "invalid port"},
        {"", "missing port in address"},
        {"127.0.0.1:0", "port 0 cannot be dialled"},
        {"target.invalid:00", "port 0 cannot be dialled"},
    };
    for (const auto& [remote, cause] : remotes) {
        SCOPED_TRACE(remote);
        // In a format string {{ and }} stand for single braces. The opening "{{{}" is thus one
        // brace followed by the server settings, and the last {} takes the remote address.
        const std::string path = dir.Write(
            "service.json", fmt::format(R"({{{}, "Services": [{{"LocalAddr": "127.0.0.1:0", "RemoteAddr": "{}"}}]}})",
                                        server, remote));
        // With an empty RemoteAddr the line ends in the space after "Remote server:", and the log
        // has to show it like that.
        const std::string listen = "Listen on: 127.0.0.1:0 Remote server: " + remote;
        auto p = StartRunning({"-m", "c", "-c", path}, listen);
        auto st = Interrupt(*p);
        EXPECT_TRUE(st.Exited(1)) << st.String();
        EXPECT_EQ(Messages(p->Stdout()),
                  (Lines{"Start Client Mode",
                         "Warning: service LocalAddr 127.0.0.1:0 RemoteAddr \"" + remote + "\": no usable port (" + cause +
                             "): every connection to it will fail",
                         listen, "Server Exit"}));
    }
}

// Binary mode, because the profile is compressed data. A file that cannot be opened gives an empty
// string and no error of its own, so the caller notices it when parsing fails.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(Cli, ProfileCreatedAtStartAndCompletedOnSigint) {
    TempDir cwd;
    const std::string prof = cwd / "vorl-tunnel.prof";
    // A part of the listener's line is enough to wait for; the whole line is checked after the
    // end.
    auto p = StartRunning({"-P", "-c", json}, "Listen on:", InDir(cwd));
    ASSERT_TRUE(std::filesystem::exists(prof));
    // The file is there from the start but stays empty while the program runs. The profile is
    // written on the way out, so it can be parsed only after Wait has returned.
    EXPECT_EQ(std::filesystem::file_size(prof), 0u);

    p->Signal(SIGINT);
    auto st = p->Wait(bound);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Exited(1)) << st->String();
    EXPECT_EQ(Messages(p->Stdout()), (Lines{"Start Server Mode", openRelay, "Listen on: 127.0.0.1:0", "Server Exit"}));

    std::optional<testsupport::Profile> profile = testsupport::ParseProfile(ReadFile(prof));
    // Must be fatal, as the checks below dereference profile.
    ASSERT_TRUE(profile) << "vorl-tunnel.prof is not a gzip-compressed profile";
    EXPECT_EQ(profile->sampleTypes.size(), 2u);
    EXPECT_EQ(profile->period, 10'000'000);
}

TEST_F(Cli, ProfileLeftEmptyWhenConfigurationFails) {
    TempDir cwd;
    auto r = RunProcess(bin, {"-P", "-c", dir / "missing.json"}, InDir(cwd));
    EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
    // The file exists although the configuration could not be loaded, so it is created before that
    // step. It stays empty because this exit does not complete the profile.
    ASSERT_TRUE(std::filesystem::exists(cwd / "vorl-tunnel.prof"));
    EXPECT_EQ(std::filesystem::file_size(cwd / "vorl-tunnel.prof"), 0u);
}

TEST_F(Cli, ProfileCreationFailureIsLoggedAndStartupGoesOn) {
    TempDir cwd;
    std::filesystem::create_directory(cwd / "vorl-tunnel.prof");  // fails even for root
    auto p = StartRunning({"-P", "-c", json}, ListenLine("s"), InDir(cwd));
    auto st = Interrupt(*p);
    EXPECT_TRUE(st.Exited(1)) << st.String();
    // The failure to create the profile comes first and as a plain log line. Start-up then goes on
    // as it would without -P.
    EXPECT_EQ(Messages(p->Stdout()),
              (Lines{"open vorl-tunnel.prof: is a directory", "Start Server Mode", openRelay, ListenLine("s"), "Server Exit"}));
    EXPECT_EQ(p->Stderr(), "");

    // Root is not bound by permission bits and could create the file anyway, so this part would
    // fail for root and is left out.
    if (::geteuid() != 0) {
        TempDir readOnly;
        // Read and execute let the child use the directory as its working directory; the missing
        // write permission is what keeps it from creating the file there.
        std::filesystem::permissions(readOnly.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        auto q = StartRunning({"-P", "-c", json}, ListenLine("s"), InDir(readOnly));
        EXPECT_TRUE(Interrupt(*q).Exited(1));
        EXPECT_EQ(Messages(q->Stdout()), (Lines{"open vorl-tunnel.prof: permission denied", "Start Server Mode",
                                                openRelay, ListenLine("s"), "Server Exit"}));
    }
}

}  // namespace
