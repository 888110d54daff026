// The systemd units as the package lays them out: each unit's ExecStart line
// runs as an unprivileged uid and gid (what the units' User= and Group= give),
// with the configuration directory made as the package's tmpfiles.d entry
// makes /etc/vorl-tunnel (root:group 0750) and every file in it root:group
// 0640, TLS keys included. The uid and gid have no passwd or group entry, so
// nothing but the numbers grants access.
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/e2e.hpp"
#include "support/mux_fixture.hpp"
#include "support/pki.hpp"

namespace vorl::test {
namespace {

namespace fs = std::filesystem;
using testsupport::Process;
using testsupport::Target;
using testsupport::TempDir;
using testsupport::TestPki;

constexpr const char* setpriv = "/usr/bin/setpriv";
const fs::path unitSources = fs::path(VORL_SOURCE_DIR) / "contrib" / "systemd";

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// The value of a unit file's first line "key=value"; empty when there is none.
std::string UnitSetting(const std::string& unit, std::string_view key) {
    std::istringstream in(unit);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

// The words of the first line of a sysusers.d or tmpfiles.d file that is
// neither empty nor a comment.
std::vector<std::string> FirstEntry(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::vector<std::string> out;
        for (std::string w; words >> w;) out.push_back(w);
        return out;
    }
    return {};
}

// Splits an ExecStart command into words as systemd does: separated by
// spaces, with single or double quotes keeping a word whole.
std::vector<std::string> SplitCommand(std::string_view cmd) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < cmd.size()) {
        if (cmd[i] == ' ') {
            i++;
            continue;
        }
        std::string word;
        if (cmd[i] == '\'' || cmd[i] == '"') {
            size_t end = cmd.find(cmd[i], i + 1);
            word = std::string(cmd.substr(i + 1, end - i - 1));
            i = end == std::string_view::npos ? cmd.size() : end + 1;
        } else {
            size_t end = std::min(cmd.find(' ', i), cmd.size());
            word = std::string(cmd.substr(i, end - i));
            i = end;
        }
        words.push_back(std::move(word));
    }
    return words;
}

// A uid and a gid, equal, that no passwd or group entry names; 0 when none is free.
uid_t UnnamedId() {
    for (uid_t id = 61000; id < 62000; id++) {
        if (::getpwuid(id) == nullptr && ::getgrgid(gid_t(id)) == nullptr) return id;
    }
    return 0;
}

class UnitsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners and to run as another uid";
        if (::access(setpriv, X_OK) != 0) GTEST_SKIP() << "needs " << setpriv << " (util-linux)";
        id = UnnamedId();
        ASSERT_NE(id, 0u) << "no free uid between 61000 and 62000";
        ASSERT_TRUE(pki.Ok()) << pki.Error();

        // One account throughout: the one the units run as, the one sysusers.d
        // creates, and the group tmpfiles.d gives the configuration directory.
        const std::vector<std::string> user = FirstEntry(ReadFile(unitSources / "sysusers.conf"));
        const std::vector<std::string> dir = FirstEntry(ReadFile(unitSources / "tmpfiles.conf"));
        ASSERT_GE(user.size(), 2u);
        ASSERT_EQ(user[0], "u") << "sysusers.conf creates a user and its group";
        ASSERT_EQ(dir.size(), 6u);
        ASSERT_EQ(dir[0], "d");
        ASSERT_EQ(dir[1], "/etc/vorl-tunnel");
        EXPECT_EQ(dir[3], "root");
        EXPECT_EQ(dir[4], user[1]);
        for (const char* unit : {"vorl-tunnel-server.service.in", "vorl-tunnel-client@.service.in"}) {
            const std::string text = ReadFile(unitSources / unit);
            EXPECT_EQ(UnitSetting(text, "User"), user[1]) << unit;
            EXPECT_EQ(UnitSetting(text, "Group"), user[1]) << unit;
            EXPECT_EQ(UnitSetting(text, "DynamicUser"), "") << unit << ": a dynamic user is not in the group";
        }

        // Others may pass through the test's directory, as through /etc and
        // /usr/bin. The binary is copied there: the build tree may sit where
        // only root can reach it.
        fs::permissions(root.Path(), fs::perms(0711));
        bindir = root / "bin";
        fs::create_directory(bindir);
        fs::permissions(bindir, fs::perms(0755));
        fs::copy_file(VORL_TUNNEL_BIN, bindir + "/vorl-tunnel");
        fs::permissions(bindir + "/vorl-tunnel", fs::perms(0755));
        conf = root / "etc-vorl-tunnel";
        fs::create_directory(conf);
        ASSERT_EQ(::chown(conf.c_str(), 0, gid_t(id)), 0);
        fs::permissions(conf, fs::perms(std::stoi(dir[2], nullptr, 8)));
    }

    // Writes a file into the configuration directory as root:group with mode.
    std::string Install(const std::string& name, const std::string& content, fs::perms mode = fs::perms(0640),
                        gid_t group = gid_t(-1)) {
        const fs::path p = fs::path(conf) / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        EXPECT_EQ(::chown(p.c_str(), 0, group == gid_t(-1) ? gid_t(id) : group), 0) << p;
        fs::permissions(p, mode);
        return p.string();
    }

    // The TLS files: the CA, and a certificate and key for each end.
    void InstallPki(fs::perms keyMode = fs::perms(0640), gid_t keyGroup = gid_t(-1)) {
        Install("ca.pem", ReadFile(pki.CA()));
        Install("server.pem", ReadFile(pki.ServerCert()));
        Install("server.key", ReadFile(pki.ServerKey()), keyMode, keyGroup);
        Install("client.pem", ReadFile(pki.ClientCert()));
        Install("client.key", ReadFile(pki.ClientKey()));
    }

    std::string ServerConfig() const {
        return testsupport::ServerJson(serverPort, fmt::format(R"(, "Transport": "tls", "TLSCert": "{0}/server.pem",)"
                                                               R"( "TLSKey": "{0}/server.key", "TLSCA": "{0}/ca.pem")",
                                                               conf));
    }

    // Starts a unit's ExecStart command as the account, with the
    // configuration directory in place of /etc/vorl-tunnel.
    std::unique_ptr<Process> Start(const std::string& unit, const std::string& instance = "") {
        std::string cmd = UnitSetting(ReadFile(unitSources / (unit + ".in")), "ExecStart");
        cmd = ReplaceAll(cmd, "@CMAKE_INSTALL_FULL_BINDIR@", bindir);
        cmd = ReplaceAll(cmd, "/etc/vorl-tunnel", conf);
        cmd = ReplaceAll(cmd, "%i", instance);
        std::vector<std::string> args = {fmt::format("--reuid={}", id), fmt::format("--regid={}", id),
                                         "--clear-groups", "--inh-caps=-all", "--no-new-privs", "--"};
        for (std::string& w : SplitCommand(cmd)) args.push_back(std::move(w));
        return std::make_unique<Process>(setpriv, args);
    }

    bool Echo(uint16_t port, uint32_t seed) {
        return loop.Run(testsupport::EchoThrough(port, RandomBytes(1000, seed)), 30s);
    }

    Loop loop;
    TestPki pki;
    TempDir root;
    std::string bindir;
    std::string conf;
    uid_t id = 0;
    uint16_t serverPort = testsupport::FreePort();
};

// The server's unit with and without a white list file, the client's with a
// JSON and with a YAML file; mutual TLS throughout.
struct Case {
    const char* name;
    bool whiteList;   // /etc/vorl-tunnel/white.list exists, naming the first target only
    bool yamlClient;  // the client reads NAME.yaml rather than NAME.json
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UnitsCaseE2E : public UnitsE2E, public ::testing::WithParamInterface<Case> {};

TEST_P(UnitsCaseE2E, ServerAndClientRunAsTheAccountAndCarryAConnection) {
    const Case& c = GetParam();
    Target listed(Target::Kind::echo), other(Target::Kind::echo);
    const uint16_t toListed = testsupport::FreePort(), toOther = testsupport::FreePort();
    InstallPki();
    Install("server.json", ServerConfig());
    if (c.whiteList) Install("white.list", listed.Addr() + "\n");
    if (c.yamlClient) {
        Install("office.yaml", fmt::format("server_addr: 127.0.0.1:{0}\ntransport: tls\npool_size: 2\n"
                                           "tls_ca: {2}/ca.pem\ntls_cert: {2}/client.pem\ntls_key: {2}/client.key\n"
                                           "services:\n"
                                           "  - local_addr: 127.0.0.1:{3}\n    remote_addr: {1}\n"
                                           "  - local_addr: 127.0.0.1:{4}\n    remote_addr: {5}\n",
                                           serverPort, listed.Addr(), conf, toListed, toOther, other.Addr()));
    } else {
        Install("office.json",
                testsupport::ClientJson(serverPort, {{toListed, listed.Addr()}, {toOther, other.Addr()}},
                                        fmt::format(R"(, "Transport": "tls", "PoolSize": 2, "TLSCA": "{0}/ca.pem",)"
                                                    R"( "TLSCert": "{0}/client.pem", "TLSKey": "{0}/client.key")",
                                                    conf)));
    }

    auto server = Start("vorl-tunnel-server.service");
    ASSERT_TRUE(server->WaitStdout("Listen on:", 20s)) << server->Stdout() << server->Stderr();
    auto client = Start("vorl-tunnel-client@.service", "office");
    // The two services start listening in either order.
    for (uint16_t port : {toListed, toOther}) {
        ASSERT_TRUE(client->WaitStdout(fmt::format("Listen on: 127.0.0.1:{}", port), 20s))
            << client->Stdout() << client->Stderr();
    }

    EXPECT_TRUE(Echo(toListed, 1)) << server->Stdout() << client->Stdout();
    // The white list is in force exactly when its file exists.
    EXPECT_EQ(Echo(toOther, 2), !c.whiteList) << server->Stdout();
    for (Process* p : {server.get(), client.get()}) {
        struct stat st {};
        ASSERT_EQ(::stat(fmt::format("/proc/{}", p->Pid()).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, id) << "runs as the account";
        EXPECT_EQ(st.st_gid, gid_t(id));
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, UnitsCaseE2E,
                         ::testing::Values(Case{"NoWhiteListJsonClient", false, false},
                                           Case{"WhiteListYamlClient", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The account reads only what its group may: a key left as openssl writes it
// (0600 root:root) ends the server at start-up, naming the file.
TEST_F(UnitsE2E, AKeyTheGroupCannotReadEndsTheServer) {
    InstallPki(fs::perms(0600), 0);
    Install("server.json", ServerConfig());
    auto server = Start("vorl-tunnel-server.service");
    auto status = server->Wait(20s);
    ASSERT_TRUE(status) << "still running: " << server->Stdout();
    EXPECT_TRUE(status->Exited(1)) << status->String();
    EXPECT_NE(server->Stdout().find("server.key: permission denied"), std::string::npos)
        << server->Stdout() << server->Stderr();
}

}  // namespace
}  // namespace vorl::test
