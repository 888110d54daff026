// The built program run as a child process: command line, configuration
// loading, mode dispatch, signals and the profile file.

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fmt/ranges.h>
#include <fstream>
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

const std::string bin = VORL_TUNNEL_BIN;
const std::string usage = tunnel::Usage(bin);
constexpr auto bound = 20s;

// Whether line starts with "YYYY/MM/DD HH:MM:SS ".
bool HasTimePrefix(std::string_view line) {
    constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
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
    if (!out.empty() && out.back() != '\n') msgs.push_back("NO LINE BREAK");
    return msgs;
}

using Lines = std::vector<std::string>;

SpawnOptions InDir(const TempDir& d) {
    SpawnOptions opts;
    opts.cwd = d.Path().string();
    return opts;
}

// Configuration files for every test; listeners on system-chosen ports.
class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        json = dir.Write("good.json", R"({"ServerAddr": "127.0.0.1:0", "RedirServerAddr": "127.0.0.1:0",
            "Services": [{"LocalAddr": "127.0.0.1:0", "RemoteAddr": "127.0.0.1:9"}]})");
        yaml = dir.Write("good.yaml", "server_addr: 127.0.0.1:0\nredir_server_addr: 127.0.0.1:0\n");
        whiteList = dir.Write("white.list", "127.0.0.1:9\n");
    }

    // The line a mode's listener logs once it listens, with the test configuration.
    static std::string ListenLine(const std::string& mode) {
        if (mode == "c") return "Listen on: 127.0.0.1:0 Remote server: 127.0.0.1:9";
        if (mode == "r") return "Redir Server Listen on: 127.0.0.1:0";
        return "Listen on: 127.0.0.1:0";
    }

    // Starts the program and waits until it handles SIGINT and SIGHUP.
    std::unique_ptr<Process> StartRunning(const std::vector<std::string>& args, const std::string& startLine,
                                          const SpawnOptions& opts = {}) {
        auto p = std::make_unique<Process>(bin, args, opts);
        EXPECT_TRUE(p->WaitStdout(startLine, bound)) << "no \"" << startLine << "\"; stdout: " << p->Stdout();
        EXPECT_TRUE(p->WaitCatching(SIGINT, bound));
        EXPECT_TRUE(p->WaitCatching(SIGHUP, bound));
        return p;
    }

    // Ends p with SIGINT. A SIGINT that arrives while another signal is still
    // pending is dropped, so it is sent again until the process ends.
    static testsupport::ExitStatus Interrupt(Process& p) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            p.Signal(SIGINT);
            if (auto st = p.Wait(200ms)) return *st;
        }
        return p.Wait(bound).value_or(testsupport::ExitStatus{});
    }

    TempDir dir;
    std::string json, yaml, whiteList;
};

TEST_F(Cli, VersionComesFirstAndExitsZero) {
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
        EXPECT_TRUE(r.status.Exited(2)) << r.status.String();
        EXPECT_EQ(r.err, c.message + "\n" + usage);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Cli, HelpPrintsUsageAndExitsZero) {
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
    std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
    std::string emptyJson = dir.Write("empty.json", "");
    std::string emptyYaml = dir.Write("empty.yaml", "# nothing\n");
    std::string badJson = dir.Write("bad.json", R"({"PoolSize": "ten"})");
    std::string badYaml = dir.Write("bad.yaml", "services: [\n");
    std::string badTimeout = dir.Write("timeout.yaml", "half_close_timeout: -5\n");

    // A socket passes the status check but can't be opened.
    std::string sock = dir / "sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
        auto r = RunProcess(bin, c.args);
        EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
        EXPECT_EQ(Messages(r.out), Lines{c.message});
        EXPECT_EQ(r.err, usage);
    }
    ::close(fd);
}

TEST_F(Cli, UnknownModeOnlyAfterConfigurationLoads) {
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
        EXPECT_EQ(Messages(r.out), Lines{"Unknown Mode"});
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Cli, SigintEndsEveryModeWithServerExit) {
    const std::pair<std::string, std::string> modes[] = {
        {"s", "Start Server Mode"}, {"c", "Start Client Mode"}, {"r", "Start Redirect Mode"}};
    for (const auto& [mode, startLine] : modes) {
        SCOPED_TRACE("mode " + mode);
        auto p = StartRunning({"-m", mode, "-c", json}, ListenLine(mode));
        p->Signal(SIGINT);
        auto st = p->Wait(bound);
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->Exited(1)) << st->String();
        EXPECT_EQ(Messages(p->Stdout()), (Lines{startLine, ListenLine(mode), "Server Exit"}));
        EXPECT_EQ(p->Stderr(), "");
    }
}

TEST_F(Cli, YamlConfigurationWinsOverJson) {
    auto p = StartRunning({"-c", dir / "missing.json", "-y", yaml}, ListenLine("s"));
    EXPECT_TRUE(Interrupt(*p).Exited(1));
    EXPECT_EQ(Messages(p->Stdout()), (Lines{"Start Server Mode", ListenLine("s"), "Server Exit"}));
}

TEST_F(Cli, SighupWithoutWhiteListLogsNothing) {
    auto p = StartRunning({"-c", json}, ListenLine("s"));
    p->Signal(SIGHUP);
    auto st = Interrupt(*p);
    EXPECT_TRUE(st.Exited(1)) << st.String();
    EXPECT_EQ(Messages(p->Stdout()), (Lines{"Start Server Mode", ListenLine("s"), "Server Exit"}));
}

TEST_F(Cli, WhiteListLoadedAtStartAndOnSighupInServerMode) {
    auto p = StartRunning({"-c", json, "-w", whiteList}, ListenLine("s"));
    p->Signal(SIGHUP);
    EXPECT_TRUE(p->WaitStdout("Reload white list from: " + whiteList, bound));
    auto st = Interrupt(*p);
    EXPECT_TRUE(st.Exited(1)) << st.String();
    EXPECT_EQ(Messages(p->Stdout()), (Lines{"Start Server Mode", "Load white list from: " + whiteList, ListenLine("s"),
                                            "Reload white list from: " + whiteList, "Server Exit"}));
}

TEST_F(Cli, WhiteListIgnoredInOtherModes) {
    const std::pair<std::string, std::string> modes[] = {{"c", "Start Client Mode"}, {"r", "Start Redirect Mode"}};
    for (const auto& [mode, startLine] : modes) {
        SCOPED_TRACE("mode " + mode);
        auto p = StartRunning({"-m", mode, "-c", json, "-w", whiteList}, ListenLine(mode));
        p->Signal(SIGHUP);
        auto st = Interrupt(*p);
        EXPECT_TRUE(st.Exited(1)) << st.String();
        EXPECT_EQ(Messages(p->Stdout()), (Lines{startLine, ListenLine(mode), "Server Exit"}));
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(Cli, ProfileCreatedAtStartAndCompletedOnSigint) {
    TempDir cwd;
    const std::string prof = cwd / "vorl-tunnel.prof";
    auto p = StartRunning({"-P", "-c", json}, "Listen on:", InDir(cwd));
    ASSERT_TRUE(std::filesystem::exists(prof));
    EXPECT_EQ(std::filesystem::file_size(prof), 0u);

    p->Signal(SIGINT);
    auto st = p->Wait(bound);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Exited(1)) << st->String();
    EXPECT_EQ(Messages(p->Stdout()), (Lines{"Start Server Mode", "Listen on: 127.0.0.1:0", "Server Exit"}));

    std::optional<testsupport::Profile> profile = testsupport::ParseProfile(ReadFile(prof));
    ASSERT_TRUE(profile) << "vorl-tunnel.prof is not a gzip-compressed profile";
    EXPECT_EQ(profile->sampleTypes.size(), 2u);
    EXPECT_EQ(profile->period, 10'000'000);
}

TEST_F(Cli, ProfileLeftEmptyWhenConfigurationFails) {
    TempDir cwd;
    auto r = RunProcess(bin, {"-P", "-c", dir / "missing.json"}, InDir(cwd));
    EXPECT_TRUE(r.status.Exited(1)) << r.status.String();
    ASSERT_TRUE(std::filesystem::exists(cwd / "vorl-tunnel.prof"));
    EXPECT_EQ(std::filesystem::file_size(cwd / "vorl-tunnel.prof"), 0u);
}

TEST_F(Cli, ProfileCreationFailureIsLoggedAndStartupGoesOn) {
    TempDir cwd;
    std::filesystem::create_directory(cwd / "vorl-tunnel.prof");  // fails even for root
    auto p = StartRunning({"-P", "-c", json}, ListenLine("s"), InDir(cwd));
    auto st = Interrupt(*p);
    EXPECT_TRUE(st.Exited(1)) << st.String();
    EXPECT_EQ(Messages(p->Stdout()),
              (Lines{"open vorl-tunnel.prof: is a directory", "Start Server Mode", ListenLine("s"), "Server Exit"}));
    EXPECT_EQ(p->Stderr(), "");

    if (::geteuid() != 0) {
        TempDir readOnly;
        std::filesystem::permissions(readOnly.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        auto q = StartRunning({"-P", "-c", json}, ListenLine("s"), InDir(readOnly));
        EXPECT_TRUE(Interrupt(*q).Exited(1));
        EXPECT_EQ(Messages(q->Stdout()), (Lines{"open vorl-tunnel.prof: permission denied", "Start Server Mode",
                                                ListenLine("s"), "Server Exit"}));
    }
}

}  // namespace
