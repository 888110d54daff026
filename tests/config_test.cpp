/*
 * Checks how JSON and YAML files become Config records, and how a record becomes the vorl::Config
 * of the link layer. The table tests write small files to a temporary directory, create a record
 * with NewConfig, fill it with Reload, and compare one string per case. LoadedAs produces that
 * string, either a rendering of the record or the error text, so accepted and refused input can
 * sit in the same table. Further tests cover paths resolved against the file's directory, warnings
 * about unknown keys, file system errors and the shipped examples.
 */
#include <gtest/gtest.h>

#include <functional>

#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "config.hpp"
#include "support/tempdir.hpp"
#include "utils.hpp"
#include "vorl/const.hpp"

namespace tunnel {
namespace {

using testsupport::TempDir;

// Flattens the record to one line, so a single comparison covers several fields and a failure
// prints them together. The tables spell this format out, so a change here means changing their
// expected texts and the constant for an empty record. Fields left out, such as ServerAddrs,
// Transport and the timeouts, need a reader or a check of their own.
std::string Describe(const Config& c) {
    std::string services;
    for (const Service& s : c.Services) services += fmt::format("[{}>{}]", s.LocalAddr, s.RemoteAddr);
    return fmt::format("server={} cipher={} password={} pool={} services={} redir={}", c.ServerAddr, c.Cipher,
                       c.Password, c.PoolSize, services, c.RedirServerAddr);
}

// Writes content to the file name in dir and loads it with the reader of
// kind: what describe makes of the record, or the error text.
std::string LoadedAs(const TempDir& dir, const std::string& name, const std::string& content, int kind,
                     const std::function<std::string(const Config&)>& describe) {
    // Write returns the path of the file it made, which goes straight into the record. Kind alone
    // selects the reader, so the file names used by the callers need no extension.
    auto cfg = NewConfig(dir.Write(name, content), kind);
    Error err = cfg->Reload();
    // describe is not called after a failed load, so it may assume a filled record.
    return err ? err.Text() : describe(*cfg);
}

// A file of the given kind, and the value read from it or the error text.
struct KindRow {
    int kind;
    std::string content;
    std::string want;
};

// Serves the tests of a single setting. The read function picks that setting out of the record as
// text, so its value and an error message can be compared with the same column.
void ExpectEachLoadsAs(const std::vector<KindRow>& rows, const std::function<std::string(const Config&)>& read) {
    TempDir dir;
    int i = 0;
    for (const KindRow& r : rows) {
        SCOPED_TRACE(r.content);
        // The counter gives the files the names c0, c1 and so on, because the rows share one
        // directory and have no name of their own.
        EXPECT_EQ(LoadedAs(dir, "c" + std::to_string(i++), r.content, r.kind, read), r.want);
    }
}

// RunCases uses the name both as trace text and as the file name, so it must not contain a slash,
// which would point into a subdirectory.
struct Case {
    std::string name;
    std::string content;
    std::string want;  // Describe() of the loaded record, or the error text
};

// Writes each case to a file, loads it with the reader of kind, and compares.
void RunCases(int kind, const std::vector<Case>& cases) {
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadedAs(dir, c.name, c.content, kind, Describe), c.want);
    }
}

// The text Describe gives for a record with none of its fields set. It is expected after loads
// that succeed without finding a setting, and also for a record whose load failed.
const std::string empty = "server= cipher= password= pool=0 services= redir=";

// Member names match in any letter case, and the last match wins whatever its spelling:
// "serveraddr": "a" followed by "ServerAddr": "b" gives b. Reading ends with the first complete
// value, so text behind it is not even checked for syntax. A null counts as an absent member, and
// a null service becomes an entry with empty addresses. A file of nothing but white space gives
// "EOF", while one that breaks off inside a value gives "unexpected EOF".
TEST(ConfigJSON, Cases) {
    // PoolSize takes the lowest signed 64-bit value, and the first value above the range is
    // refused. 5.0 and 1e3 are refused too, although both are whole, because a fraction or
    // exponent is not accepted in any form. Type errors use the setting's own spelling even when
    // the file folds it, so "password" is reported as Password, and they count array entries from
    // 0. Columns count from 1: in the second line of the syntax case, two spaces, the quoted key
    // of 12 characters, a colon and a space put the x at column 17.
    RunCases(fileJSON, {
        {"full",
         R"({"ServerAddr": "127.0.0.1:8700", "Cipher": "aes-128-gcm", "Password": "pw", "PoolSize": 7,
             "Services": [{"LocalAddr": "127.0.0.1:1", "RemoteAddr": "h:2"}, {"LocalAddr": "l", "RemoteAddr": "r"}],
             "RedirServerAddr": ":9"})",
         "server=127.0.0.1:8700 cipher=aes-128-gcm password=pw pool=7 services=[127.0.0.1:1>h:2][l>r] redir=:9"},
        {"keys in other letter case",
         R"({"serveraddr": "a", "CIPHER": "c", "passWord": "p", "poolsize": 3,
             "services": [{"localaddr": "l", "REMOTEADDR": "r"}], "redirserveraddr": "d"})",
         "server=a cipher=c password=p pool=3 services=[l>r] redir=d"},
        {"later member wins, exact or folded", R"({"serveraddr": "a", "ServerAddr": "b", "Cipher": "x", "cipher": "y"})",
         "server=b cipher=y password= pool=0 services= redir="},
        {"other members ignored", R"({"Extra": {"deep": [1, {"ServerAddr": "no"}]}, "Server_Addr": "no", "ServerAddr": "x"})",
         "server=x cipher= password= pool=0 services= redir="},
        {"deeply nested member ignored", "{\"Extra\": " + std::string(100, '[') + std::string(100, ']') + ", \"Cipher\": \"c\"}",
         "server= cipher=c password= pool=0 services= redir="},
        {"text after the first value ignored", R"({"ServerAddr": "x"} {"ServerAddr": "y"} not json at all)",
         "server=x cipher= password= pool=0 services= redir="},
        {"nulls leave fields empty",
         R"({"ServerAddr": null, "PoolSize": null, "Services": null, "Password": null})", empty},
        {"null service entry", R"({"Services": [null, {"LocalAddr": "l", "RemoteAddr": null}]})",
         "server= cipher= password= pool=0 services=[>][l>] redir="},
        {"top-level null", "null", empty},
        {"empty object", "{}", empty},
        {"pool size zero", R"({"PoolSize": 0})", empty},
        {"pool size bounds", R"({"PoolSize": -9223372036854775808})",
         "server= cipher= password= pool=-9223372036854775808 services= redir="},
        {"empty file", "", "EOF"},
        {"white space only", " \n\t\r\n", "EOF"},
        {"cut short", R"({"ServerAddr": "x",)", "unexpected EOF"},
        {"syntax error", "{\n  \"ServerAddr\": x}", "json: syntax error at line 2, column 17"},
        {"pool size as text", R"({"PoolSize": "5"})", "json: PoolSize must be an integer, not string"},
        {"pool size with fraction", R"({"PoolSize": 5.0})",
         "json: PoolSize must be a 64-bit integer without fraction or exponent"},
        {"pool size with exponent", R"({"PoolSize": 1e3})",
         "json: PoolSize must be a 64-bit integer without fraction or exponent"},
        {"pool size beyond 64 bits", R"({"PoolSize": 9223372036854775808})",
         "json: PoolSize must be a 64-bit integer without fraction or exponent"},
        {"address as number", R"({"ServerAddr": 8700})", "json: ServerAddr must be a string, not number"},
        {"folded key, wrong type", R"({"password": true})", "json: Password must be a string, not boolean"},
        {"services not an array", R"({"Services": {"LocalAddr": "l"}})", "json: Services must be an array, not object"},
        {"service not an object", R"({"Services": [{"LocalAddr": "l"}, "x"]})",
         "json: Services[1] must be an object, not string"},
        {"service address wrong type", R"({"Services": [{"RemoteAddr": ["r"]}]})",
         "json: RemoteAddr must be a string, not array"},
        {"top level array", R"([{"ServerAddr": "x"}])", "json: the configuration must be an object, not array"},
    });
}

// Unlike the JSON names, YAML keys must match exactly, so Server_Addr is ignored. Scalars are
// taken as text for string settings: 8700 is a valid server_addr and true a valid password here,
// where the JSON reader reports a wrong type. Reading stops after the first document, so a syntax
// error in a later one goes unnoticed.
TEST(ConfigYAML, Cases) {
    RunCases(fileYAML, {
        {"full",
         "server_addr: 127.0.0.1:8700\ncipher: aes-256-gcm\npassword: pw\npool_size: 7\n"
         "services:\n  - local_addr: 127.0.0.1:1\n    remote_addr: h:2\n  - {local_addr: l, remote_addr: r}\n"
         "redir_server_addr: \":9\"\n",
         "server=127.0.0.1:8700 cipher=aes-256-gcm password=pw pool=7 services=[127.0.0.1:1>h:2][l>r] redir=:9"},
        {"keys in other letter case ignored",
         "Server_Addr: a\nSERVER_ADDR: b\nServerAddr: c\nPool_Size: 3\nServices:\n  - local_addr: l\n", empty},
        {"other keys ignored", "extra: {a: [1, 2]}\nserver_addr: x\n",
         "server=x cipher= password= pool=0 services= redir="},
        {"first document only", "server_addr: a\n---\nserver_addr: b\n",
         "server=a cipher= password= pool=0 services= redir="},
        {"broken later document not read", "server_addr: a\n---\n[unclosed\n",
         "server=a cipher= password= pool=0 services= redir="},
        {"nulls leave fields empty", "server_addr: ~\npool_size: null\nservices:\npassword:\n", empty},
        {"null service entry", "services:\n  - ~\n  - local_addr: l\n", "server= cipher= password= pool=0 services=[>][l>] redir="},
        {"scalars read as their text", "server_addr: 8700\npassword: true\n",
         "server=8700 cipher= password=true pool=0 services= redir="},
        {"pool size zero", "pool_size: 0\n", empty},
        {"pool size hexadecimal", "pool_size: 0x10\n", "server= cipher= password= pool=16 services= redir="},
        {"document of null", "~\n", empty},
        {"empty file", "", "EOF"},
        {"comments only", "# nothing here\n\n", "EOF"},
        {"quoted pool size", "pool_size: '5'\n", "yaml: pool_size must be an integer, not 5"},
        {"pool size as text", "pool_size: many\n", "yaml: pool_size must be an integer, not many"},
        {"pool size with fraction", "pool_size: 1.5\n", "yaml: pool_size must be an integer, not 1.5"},
        {"pool size as list", "pool_size: [1]\n", "yaml: pool_size must be an integer, not a sequence"},
        {"address as mapping", "server_addr: {host: a}\n", "yaml: server_addr must be a string, not a mapping"},
        {"services not a sequence", "services: {local_addr: l}\n", "yaml: services must be a sequence, not a mapping"},
        {"service not a mapping", "services: [x]\n", "yaml: services[0] must be a mapping, not a scalar"},
        {"top level scalar", "hello\n", "yaml: the configuration must be a mapping, not a scalar"},
        {"malformed", "server_addr: [1, 2\n", "yaml: line 2, column 1: end of sequence flow not found"},
    });
}

// HalfCloseTimeout: 60 when absent or null, any whole number of seconds from 0,
// and a clear error for anything else.
TEST(ConfigHalfCloseTimeout, JSONAndYAML) {
    // Both readers share this wording and put the setting's name before it and the offending value
    // after it. The upper bound is the largest signed 32-bit integer, and the rows step one past
    // each end, with -1 and 2147483648.
    const std::string range = "must be a whole number of seconds from 0 to 2147483647, not ";
    // In JSON a value that is no number gets the type message, while a number that does not fit
    // gets the range message. YAML uses the range message for both. JSON numbers with a fraction
    // are shown in exponent form, 1.5 as 1.5E0, whereas YAML shows the text as written. Zero is a
    // valid setting and must not turn into the default of 60.
    const std::vector<KindRow> rows = {
        {fileJSON, R"({})", "60"},
        {fileJSON, R"({"HalfCloseTimeout": null})", "60"},
        {fileJSON, R"({"HalfCloseTimeout": 0})", "0"},
        {fileJSON, R"({"halfclosetimeout": 5})", "5"},
        {fileJSON, R"({"HalfCloseTimeout": 2147483647})", "2147483647"},
        {fileJSON, R"({"HalfCloseTimeout": -1})", "json: HalfCloseTimeout " + range + "-1"},
        {fileJSON, R"({"HalfCloseTimeout": 2147483648})", "json: HalfCloseTimeout " + range + "2147483648"},
        {fileJSON, R"({"HalfCloseTimeout": 1.5})", "json: HalfCloseTimeout " + range + "1.5E0"},
        {fileJSON, R"({"HalfCloseTimeout": "10"})", "json: HalfCloseTimeout must be an integer, not string"},
        {fileJSON, R"({"HalfCloseTimeout": true})", "json: HalfCloseTimeout must be an integer, not boolean"},
        {fileYAML, "server_addr: x\n", "60"},
        {fileYAML, "half_close_timeout: ~\n", "60"},
        {fileYAML, "half_close_timeout: 0\n", "0"},
        {fileYAML, "half_close_timeout: 90\n", "90"},
        {fileYAML, "half_close_timeout: -1\n", "yaml: half_close_timeout " + range + "-1"},
        {fileYAML, "half_close_timeout: 2147483648\n", "yaml: half_close_timeout " + range + "2147483648"},
        {fileYAML, "half_close_timeout: 1.5\n", "yaml: half_close_timeout " + range + "1.5"},
        {fileYAML, "half_close_timeout: '10'\n", "yaml: half_close_timeout " + range + "10"},
        {fileYAML, "half_close_timeout: [1]\n", "yaml: half_close_timeout " + range + "a sequence"},
        {fileYAML, "HalfCloseTimeout: 5\n", "60"},
    };
    // The field is read after the load, so rows without the key show the default that the record
    // itself carries.
    ExpectEachLoadsAs(rows, [](const Config& c) { return std::to_string(c.HalfCloseTimeout); });
}

// StreamWindow: 524288 when absent or null, any whole number of bytes up to
// 4194304, and a clear error for anything else.
TEST(ConfigStreamWindow, JSONAndYAML) {
    // The lower bound is also the default, 512 KiB, and the upper bound is 4 MiB. The JSON rows
    // try the nearest value outside each end, 524287 and 4194305.
    const std::string range = "must be a whole number of bytes from 524288 to 4194304, not ";
    // 1e6 lies within the range as a value, yet it is refused for its exponent and shown as 1E6.
    // Zero has no special meaning here, unlike for HalfCloseTimeout, and is refused like other
    // values below the bound.
    const std::vector<KindRow> rows = {
        {fileJSON, R"({})", "524288"},
        {fileJSON, R"({"StreamWindow": null})", "524288"},
        {fileJSON, R"({"StreamWindow": 524288})", "524288"},
        {fileJSON, R"({"streamwindow": 2097152})", "2097152"},
        {fileJSON, R"({"StreamWindow": 4194304})", "4194304"},
        {fileJSON, R"({"StreamWindow": 524287})", "json: StreamWindow " + range + "524287"},
        {fileJSON, R"({"StreamWindow": 4194305})", "json: StreamWindow " + range + "4194305"},
        {fileJSON, R"({"StreamWindow": -1})", "json: StreamWindow " + range + "-1"},
        {fileJSON, R"({"StreamWindow": 1e6})", "json: StreamWindow " + range + "1E6"},
        {fileJSON, R"({"StreamWindow": "1048576"})", "json: StreamWindow must be an integer, not string"},
        {fileYAML, "server_addr: x\n", "524288"},
        {fileYAML, "stream_window: ~\n", "524288"},
        {fileYAML, "stream_window: 1048576\n", "1048576"},
        {fileYAML, "stream_window: 0\n", "yaml: stream_window " + range + "0"},
        {fileYAML, "stream_window: 8388608\n", "yaml: stream_window " + range + "8388608"},
        {fileYAML, "stream_window: '1048576'\n", "yaml: stream_window " + range + "1048576"},
        {fileYAML, "stream_window: {a: 1}\n", "yaml: stream_window " + range + "a mapping"},
    };
    ExpectEachLoadsAs(rows, [](const Config& c) { return std::to_string(c.StreamWindow); });
}

// LogLevel: "info" when absent or null, "info" or "debug", and a clear error
// for anything else.
TEST(ConfigLogLevel, JSONAndYAML) {
    // Letter case is folded for the JSON member name but not for the value, so "loglevel" is found
    // and "DEBUG" refused. White space is not trimmed from the value either. An empty string is an
    // error, whereas null selects the default. A bare 2 in YAML is first read as text and then
    // refused as an unknown level, while a JSON number already fails on its type.
    const std::vector<KindRow> rows = {
        {fileJSON, R"({})", "info"},
        {fileJSON, R"({"LogLevel": null})", "info"},
        {fileJSON, R"({"LogLevel": "debug"})", "debug"},
        {fileJSON, R"({"loglevel": "debug"})", "debug"},
        {fileJSON, R"({"LogLevel": "DEBUG"})", R"(json: LogLevel must be "info" or "debug", not "DEBUG")"},
        {fileJSON, R"({"LogLevel": "verbose"})", R"(json: LogLevel must be "info" or "debug", not "verbose")"},
        {fileJSON, R"({"LogLevel": ""})", R"(json: LogLevel must be "info" or "debug", not "")"},
        {fileJSON, R"({"LogLevel": " debug"})", R"(json: LogLevel must be "info" or "debug", not " debug")"},
        {fileJSON, R"({"LogLevel": 1})", "json: LogLevel must be a string, not number"},
        {fileJSON, R"({"LogLevel": ["debug"]})", "json: LogLevel must be a string, not array"},
        {fileYAML, "server_addr: x\n", "info"},
        {fileYAML, "log_level: ~\n", "info"},
        {fileYAML, "log_level: debug\n", "debug"},
        {fileYAML, "log_level: 'info'\n", "info"},
        {fileYAML, "log_level: warn\n", R"(yaml: log_level must be "info" or "debug", not "warn")"},
        {fileYAML, "log_level: 2\n", R"(yaml: log_level must be "info" or "debug", not "2")"},
        {fileYAML, "log_level: [debug]\n", "yaml: log_level must be a string, not a sequence"},
        {fileYAML, "LogLevel: verbose\n", "info"},
    };
    ExpectEachLoadsAs(rows, [](const Config& c) { return c.LogLevel; });
}

// The server list: ServerAddrs / server_addrs, a list of strings; the
// servers a client dials are that list, or else ServerAddr alone.
TEST(ConfigLoad, ServerList) {
    TempDir dir;
    // Shows the list as read next to the list to dial. With the second alone, a fallback to
    // ServerAddr would look the same as a list that holds that one address.
    auto describe = [](const Config& c) {
        return fmt::format("[{}] dials [{}]", fmt::join(c.ServerAddrs, " "), fmt::join(c.ServerList(), " "));
    };
    struct ListCase {
        int kind;
        std::string content;
        std::string want;
    };
    // A list with entries wins over ServerAddr wherever the two stand in the file. An empty or
    // null list leaves ServerAddr in use: [] with "b:2" dials b:2. A null entry inside the list is
    // an error that gives its index from 0, in contrast to Services, where a null entry is
    // accepted as an empty one.
    const ListCase cases[] = {
        {fileJSON, R"({"ServerAddrs": ["a:1", "[::1]:2", "c:3"]})", "[a:1 [::1]:2 c:3] dials [a:1 [::1]:2 c:3]"},
        {fileJSON, R"({"serveraddrs": ["a:1"], "ServerAddr": "b:2"})", "[a:1] dials [a:1]"},
        {fileJSON, R"({"ServerAddr": "b:2"})", "[] dials [b:2]"},
        {fileJSON, R"({"ServerAddrs": [], "ServerAddr": "b:2"})", "[] dials [b:2]"},
        {fileJSON, R"({"ServerAddrs": null})", "[] dials []"},
        {fileJSON, R"({"ServerAddrs": "a:1"})", "json: ServerAddrs must be an array, not string"},
        {fileJSON, R"({"ServerAddrs": ["a:1", 2]})", "json: ServerAddrs[1] must be a string, not number"},
        {fileJSON, R"({"ServerAddrs": [null]})", "json: ServerAddrs[0] must be a string, not null"},
        {fileYAML, "server_addrs:\n  - a:1\n  - \"[::1]:2\"\n", "[a:1 [::1]:2] dials [a:1 [::1]:2]"},
        {fileYAML, "server_addrs: [a:1, b:2]\nserver_addr: c:3\n", "[a:1 b:2] dials [a:1 b:2]"},
        {fileYAML, "server_addrs: ~\nserver_addr: c:3\n", "[] dials [c:3]"},
        {fileYAML, "ServerAddrs: [a:1]\n", "[] dials []"},
        {fileYAML, "server_addrs: a:1\n", "yaml: server_addrs must be a sequence, not a scalar"},
        {fileYAML, "server_addrs: [a:1, [b]]\n", "yaml: server_addrs[1] must be a string, not a sequence"},
        {fileYAML, "server_addrs:\n  - a:1\n  - ~\n", "yaml: server_addrs[1] must be a string, not null"},
    };
    int i = 0;
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(LoadedAs(dir, fmt::format("list{}", i++), c.content, c.kind, describe), c.want);
    }
}

// The link keys, by their JSON names (letter case folded) and YAML names.
TEST(ConfigLoad, LinkKeys) {
    TempDir dir;
    // Five fields joined by four bars, so a record with none of them set reads "||||" and a value
    // in the wrong field changes the text.
    auto describe = [](const Config& c) {
        return fmt::format("{}|{}|{}|{}|{}", c.Transport, c.TLSCert, c.TLSKey, c.TLSCA, c.TLSServerName);
    };
    struct LinkCase {
        int kind;
        std::string content;
        std::string want;
    };
    // The file paths are absolute in the rows that load them, because relative ones would be
    // joined to the temporary directory, whose name these fixed texts cannot contain.
    const LinkCase cases[] = {
        {fileJSON, R"({"Transport": "tls", "TLSCert": "/c.pem", "TLSKey": "/k.pem", "TLSCA": "/ca.pem", "TLSServerName": "h"})",
         "tls|/c.pem|/k.pem|/ca.pem|h"},
        {fileJSON, R"({"transport": "tls", "tlscert": "/c", "TLSKEY": "/k", "tlsca": "/a", "tlsservername": "n"})",
         "tls|/c|/k|/a|n"},
        {fileJSON, R"({"TLSCA": 5})", "json: TLSCA must be a string, not number"},
        {fileYAML, "transport: tls\ntls_cert: /c\ntls_key: /k\ntls_ca: /a\ntls_server_name: n\n", "tls|/c|/k|/a|n"},
        {fileYAML, "Transport: tls\nTLSCert: c\n", "||||"},
        {fileYAML, "tls_key: [k]\n", "yaml: tls_key must be a string, not a sequence"},
    };
    int i = 0;
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(LoadedAs(dir, fmt::format("link{}", i++), c.content, c.kind, describe), c.want);
    }
}

// TLSCert, TLSKey and TLSCA name files relative to the configuration file's
// directory, as a service manager starts the process in /; absolute paths
// and the server name stay as written.
TEST(ConfigLoad, TlsFilesRelativeToTheFile) {
    TempDir dir;
    // A subdirectory, so that "../ca.pem" in a configuration file still points inside the
    // temporary directory. Write is then given paths below it.
    std::filesystem::create_directory(dir / "etc");
    const std::string etc = dir / "etc";
    struct PathCase {
        std::string file;  // in etc
        std::string content;
        std::string want;  // cert|key|ca|server name
    };
    // Joining is purely textual: "../ca.pem" becomes the directory followed by "/../ca.pem" and is
    // not shortened. An empty or null path must stay empty, since joining it would make an unset
    // file look set. None of the named files is created, so Reload has to succeed without finding
    // them.
    const PathCase cases[] = {
        {"a.json", R"({"Transport": "tls", "TLSCert": "c.pem", "TLSKey": "keys/k.pem", "TLSCA": "../ca.pem", "TLSServerName": "h"})",
         etc + "/c.pem|" + etc + "/keys/k.pem|" + etc + "/../ca.pem|h"},
        {"b.yaml", "tls_cert: c.pem\ntls_key: /abs/k.pem\ntls_server_name: n.example\n",
         etc + "/c.pem|/abs/k.pem||n.example"},
        {"c.json", R"({"tlsca": "ca.pem"})", "||" + etc + "/ca.pem|"},
        {"d.json", R"({"TLSCert": "", "TLSCA": null})", "|||"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.Write("etc/" + c.file, c.content);
        auto cfg = NewConfig(path, c.file.ends_with(".yaml") ? fileYAML : fileJSON);
        // A failed load ends the test here, as the comparison below has no place for an error
        // text.
        ASSERT_FALSE(cfg->Reload());
        EXPECT_EQ(fmt::format("{}|{}|{}|{}", cfg->TLSCert, cfg->TLSKey, cfg->TLSCA, cfg->TLSServerName), c.want);
    }
}

// ClientsFile names a file relative to the configuration file's directory;
// ClientName is text.
TEST(ConfigLoad, NamedClientKeys) {
    TempDir dir;
    std::filesystem::create_directory(dir / "etc");
    const std::string etc = dir / "etc";
    struct NamedCase {
        std::string file;  // in etc
        std::string content;
        std::string want;  // clients file|client name, or the error
    };
    // The clients files named here are not created as such, so loading the configuration must do
    // no more than resolve the path. In the third row the file even names itself, which has no
    // effect at this stage. ClientName stays as written and is never joined to the directory.
    const NamedCase cases[] = {
        {"a.json", R"({"ClientsFile": "clients.yaml", "ClientName": "office"})", etc + "/clients.yaml|office"},
        {"b.yaml", "clients_file: /abs/clients.json\nclient_name: build-runner\n", "/abs/clients.json|build-runner"},
        {"c.json", R"({"clientsfile": "c.json", "CLIENTNAME": "x"})", etc + "/c.json|x"},
        {"d.json", R"({"ClientName": 5})", "json: ClientName must be a string, not number"},
        {"e.yaml", "clients_file: [a]\n", "yaml: clients_file must be a string, not a sequence"},
    };
    for (const NamedCase& c : cases) {
        SCOPED_TRACE(c.file);
        auto cfg = NewConfig(dir.Write("etc/" + c.file, c.content), c.file.ends_with(".yaml") ? fileYAML : fileJSON);
        Error err = cfg->Reload();
        EXPECT_EQ(err ? err.Text() : cfg->ClientsFile + "|" + cfg->ClientName, c.want);
    }
}

// Every member or key that matches no setting is named in a warning, with the
// key it likely misspells; so is a file given as the other kind. The
// settings that match are read as before.
TEST(ConfigLoad, UnknownKeysAndTheOtherKindOfFileAreWarnedAbout) {
    TempDir dir;
    struct WarnCase {
        std::string name;
        int kind;
        std::string content;
        std::string loaded;  // Describe() of the record, or the error text
        std::vector<std::string> warnings;  // with FILE for the file's path
    };
    // FILE stands in for the path, which is known only once the case has been written to the
    // temporary directory.
    const std::string unknown = "Warning: FILE: unknown key ";
    // Content under an unknown key is not searched, so the ServerAddr inside Extra causes no
    // warning of its own. A suggestion also bridges the two naming styles, and is left out when
    // nothing is close. JSON text is mostly valid YAML too, so a JSON file read as YAML loads
    // without error but matches no key. JSON syntax alone is no reason for the warning about the
    // kind, as the row with YAML names shows. In the broken JSON row the closing brace after the
    // comma is character 20.
    const std::vector<WarnCase> cases = {
        {"json, all known", fileJSON, R"({"ServerAddr": "a", "serveraddrs": ["b"], "CIPHER": "c"})",
         "server=a cipher=c password= pool=0 services= redir=", {}},
        {"json, misspelled", fileJSON, R"({"ServerAdr": "127.0.0.1:42001", "Cipher": "c", "Extra": {"ServerAddr": "x"}})",
         "server= cipher=c password= pool=0 services= redir=",
         {unknown + R"("ServerAdr" ignored (did you mean "ServerAddr"?))", unknown + R"("Extra" ignored)"}},
        {"json, yaml names", fileJSON, R"({"server_addr": "a", "pool_size": 3})", empty,
         {unknown + R"("server_addr" ignored (did you mean "ServerAddr"?))",
          unknown + R"("pool_size" ignored (did you mean "PoolSize"?))"}},
        {"json, service entry", fileJSON, R"({"Services": [{"LocalAddr": "l", "RemoteAddr": "r"}, {"localadr": "m"}]})",
         "server= cipher= password= pool=0 services=[l>r][>] redir=",
         {unknown + R"("localadr" in Services[1] ignored (did you mean "LocalAddr"?))"}},
        {"yaml, all known", fileYAML, "server_addr: a\nservices:\n  - local_addr: l\n",
         "server=a cipher= password= pool=0 services=[l>] redir=", {}},
        {"yaml, json names and misspellings", fileYAML,
         "ServerAddr: a\nserver-addr: b\npasword: p\nservices:\n  - {local_addr: l, RemoteAddr: r}\n",
         "server= cipher= password= pool=0 services=[l>] redir=",
         {unknown + R"("ServerAddr" ignored (did you mean "server_addr"?))",
          unknown + R"("server-addr" ignored (did you mean "server_addr"?))",
          unknown + R"("pasword" ignored (did you mean "password"?))",
          unknown + R"("RemoteAddr" in services[0] ignored (did you mean "remote_addr"?))"}},
        {"json given as yaml", fileYAML, R"({"ServerAddr": "127.0.0.1:42001", "Password": "pw"})", empty,
         {"Warning: FILE: read as YAML (-y) but looks like JSON: give it with -c",
          unknown + R"("ServerAddr" ignored (did you mean "server_addr"?))",
          unknown + R"("Password" ignored (did you mean "password"?))"}},
        {"json syntax with yaml names, as yaml", fileYAML, R"({"server_addr": "a", "password": "p"})",
         "server=a cipher= password=p pool=0 services= redir=", {}},
        {"yaml given as json", fileJSON, "server_addr: 127.0.0.1:42001\npassword: pw\n",
         "json: syntax error at line 1, column 1", {"Warning: FILE: read as JSON (-c) but looks like YAML: give it with -y"}},
        {"broken json", fileJSON, R"({"ServerAddr": "a",})", "json: syntax error at line 1, column 20", {}},
    };
    int i = 0;
    for (const WarnCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write(fmt::format("warn{}", i++), c.content);
        auto cfg = NewConfig(path, c.kind);
        // The error is kept rather than asserted on, because a failed load must still leave its
        // warnings in the record, as with YAML given as JSON.
        Error err = cfg->Reload();
        EXPECT_EQ(err ? err.Text() : Describe(*cfg), c.loaded);
        std::vector<std::string> want;
        // Each warning is copied, since the table is const and replace works in place. The text
        // must contain FILE: without it, find gives npos and replace throws std::out_of_range.
        for (std::string w : c.warnings) want.push_back(w.replace(w.find("FILE"), 4, path));
        // Whole vectors are compared, so an extra warning or a different order fails as well. The
        // warning about the kind comes before those about keys.
        EXPECT_EQ(cfg->FileWarnings, want);
    }
}

// Each key of the file by its name in messages, for both kinds of file.
TEST(ConfigLoad, KeyNamesFollowTheKindOfFile) {
    // Neither file exists and neither record is loaded: the kind given to NewConfig is enough to
    // choose the names.
    auto json = NewConfig("c.json", fileJSON);
    auto yaml = NewConfig("c.yaml", fileYAML);
    // A setting is identified by its member pointer, and the ones used here point to fields of
    // several types, so KeyName has to accept more than strings.
    EXPECT_EQ(KeyName(*json, &Config::TLSServerName), "TLSServerName");
    EXPECT_EQ(KeyName(*yaml, &Config::TLSServerName), "tls_server_name");
    EXPECT_EQ(KeyName(*json, &Config::ServerAddrs), "ServerAddrs");
    EXPECT_EQ(KeyName(*yaml, &Config::PoolSize), "pool_size");
    EXPECT_EQ(KeyName(*yaml, &Config::Services), "services");
}

TEST(ConfigLoad, FileErrors) {
    TempDir dir;
    std::string missing = dir / "missing.json";
    Error err = NewConfig(missing, fileJSON)->Reload();
    EXPECT_EQ(err.Text(), "open " + missing + ": no such file or directory");
    // The code is checked beside the text, so a caller can recognise a missing file without
    // parsing the message.
    EXPECT_EQ(err.code, errc::no_such_file_or_directory);

    // A socket passes the status check but can't be opened.
    std::string sock = dir / "sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the path needs a terminating zero inside sun_path. The value
    // initialisation of addr above supplies that zero.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    // Binding is what creates the socket's entry in the file system, and no listen is needed for
    // that.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // FileProblem looks at the file's status and refuses directories, so it lets a socket through.
    // The failure then appears when Reload tries to open it.
    EXPECT_EQ(FileProblem(sock), "");
    EXPECT_EQ(NewConfig(sock, fileYAML)->Reload().Text(), "open " + sock + ": no such device or address");
    ::close(fd);

    std::string sub = dir / "sub";
    std::filesystem::create_directory(sub);
    // Opening a directory for reading succeeds on Linux and the read fails, which is why this
    // message begins with "read" and not "open".
    EXPECT_EQ(NewConfig(sub, fileJSON)->Reload().Text(), "read " + sub + ": is a directory");

    std::string good = dir.Write("good.json", R"({"ServerAddr": "x"})");
    // The content is valid JSON, so the kind, which matches neither reader, is the sole cause of
    // the failure.
    err = NewConfig(good, 3)->Reload();
    EXPECT_EQ(err.Text(), "Unknown file type");
    EXPECT_EQ(err.code, Errc::unknownFileType);
    // Here both the path and the kind are wrong. The open error has to win, so the file is opened
    // before the kind is judged.
    EXPECT_EQ(NewConfig(missing, 0)->Reload().Text(), "open " + missing + ": no such file or directory");

    // Content that decodes but does not fit is told apart by its code, whatever its text.
    std::string wrongType = dir.Write("wrong.json", R"({"PoolSize": "4"})");
    EXPECT_EQ(NewConfig(wrongType, fileJSON)->Reload().code, Errc::invalidConfig);
}

TEST(ConfigLoad, FailedLoadLeavesRecordEmpty) {
    TempDir dir;
    // The valid members stand before the faulty PoolSize on purpose. A loader that wrote each
    // value into the record as it went would leave ServerAddr and Services set when it reached the
    // error.
    auto cfg = NewConfig(dir.Write("c.json", R"({"ServerAddr": "x", "Services": [{"LocalAddr": "l"}], "PoolSize": "y"})"),
                         fileJSON);
    EXPECT_TRUE(cfg->Reload());
    EXPECT_EQ(Describe(*cfg), empty);
}

TEST(ConfigLoad, NewConfigHoldsPathAndKindOnly) {
    // The path need not exist, since creating a record reads nothing. The vorl::Config also stays
    // null until GetVorlConfig is called for the first time.
    auto cfg = NewConfig("some/path.yaml", fileYAML);
    EXPECT_EQ(cfg->configFile, "some/path.yaml");
    EXPECT_EQ(cfg->ftype, fileYAML);
    EXPECT_EQ(cfg->vorlCfg, nullptr);
    EXPECT_EQ(Describe(*cfg), empty);
}

TEST(ConfigLoad, FileProblems) {
    TempDir dir;
    std::string file = dir.Write("f.json", "{}");
    std::string sub = dir / "sub";
    std::filesystem::create_directory(sub);
    // The links check that the status is taken from what a link points to: one leads to a
    // directory, one to a regular file, and one to nothing.
    std::filesystem::create_directory_symlink(sub, dir / "to-sub");
    std::filesystem::create_symlink(file, dir / "to-file");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");

    struct Case {
        std::string path, want;
    };
    // An empty result means no problem. The dangling link reports a missing file although the link
    // itself exists, and a path that goes on below a regular file reports "not a directory". A
    // directory gets a sentence without a system error, because its status was read successfully.
    const Case cases[] = {
        {file, ""},
        {dir / "to-file", ""},
        {"", "stat : no such file or directory"},
        {dir / "missing", "stat " + dir / "missing" + ": no such file or directory"},
        {dir / "dangling", "stat " + dir / "dangling" + ": no such file or directory"},
        {file + "/x", "stat " + file + "/x: not a directory"},
        {sub, "File " + sub + " is directory"},
        {dir / "to-sub", "File " + dir / "to-sub" + " is directory"},
    };
    for (const Case& c : cases) EXPECT_EQ(FileProblem(c.path), c.want) << c.path;
}

TEST(VorlConfig, DefaultsWithCipherAndPasswordSharedByEveryCall) {
    TempDir dir;
    auto cfg = NewConfig(dir.Write("c.yaml", "cipher: aes-192-gcm\npassword: secret\nserver_addr: x\n"), fileYAML);
    ASSERT_FALSE(cfg->Reload());

    // The first call builds the object and stores it in the record, and later calls return the
    // same pointer. Code that shares the record therefore shares one link configuration.
    std::shared_ptr<vorl::Config> first = cfg->GetVorlConfig();
    EXPECT_EQ(cfg->GetVorlConfig(), first);
    EXPECT_EQ(cfg->vorlCfg, first);
    EXPECT_EQ(first->CipherType, "aes-192-gcm");
    EXPECT_EQ(first->Password, "secret");

    // Cipher and password come from the file, and the fields compared here must equal the layer's
    // own defaults. The file gives no stream_window, so the window is among them, and the default
    // of the record and that of the layer have to agree.
    auto defaults = vorl::DefaultConfig();
    EXPECT_EQ(first->AcceptBacklog, defaults->AcceptBacklog);
    EXPECT_EQ(first->EnableKeepAlive, defaults->EnableKeepAlive);
    EXPECT_EQ(first->KeepAliveInterval, defaults->KeepAliveInterval);
    EXPECT_EQ(first->ConnectionWriteTimeout, defaults->ConnectionWriteTimeout);
    EXPECT_EQ(first->MaxStreamWindowSize, defaults->MaxStreamWindowSize);
    EXPECT_FALSE(vorl::VerifyConfig(*first));

    // Another record builds its own.
    auto other = NewConfig("unused", fileJSON);
    // This record is never loaded, so building a link configuration does not depend on a
    // successful Reload.
    EXPECT_NE(other->GetVorlConfig(), first);
    EXPECT_EQ(other->GetVorlConfig()->CipherType, "");

    // The stream window of the file is the layer's.
    auto wide = NewConfig(dir.Write("w.yaml", "stream_window: 2097152\nserver_addr: x\n"), fileYAML);
    ASSERT_FALSE(wide->Reload());
    // Four times the default of 524288, so a value left at the default would be noticed. The check
    // below makes sure that the layer accepts the larger window too.
    EXPECT_EQ(wide->GetVorlConfig()->MaxStreamWindowSize, 2097152u);
    EXPECT_FALSE(vorl::VerifyConfig(*wide->GetVorlConfig()));
}

TEST(ConfigLoad, ShippedExamples) {
    struct Case {
        std::string file;
        int kind;
        std::string want;
    };
    // One expected text for client.json and client.yaml, so the two examples must describe the
    // same settings and be changed together.
    const std::string client =
        "server=127.0.0.1:8700 cipher= password=change-this-password pool=4 "
        "services=[127.0.0.1:8701>127.0.0.1:8702] redir=";
    const Case cases[] = {
        {"server.json", fileJSON,
         "server=127.0.0.1:8700 cipher= password=change-this-password pool=0 services= redir="},
        {"client.json", fileJSON, client},
        {"client.yaml", fileYAML, client},
        {"redir.json", fileJSON,
         "server=127.0.0.1:8700 cipher= password=change-this-password pool=4 services= "
         "redir=127.0.0.1:8703"},
    };
    for (const Case& c : cases) {
        auto cfg = NewConfig(std::string(VORL_SOURCE_DIR) + "/examples/" + c.file, c.kind);
        Error err = cfg->Reload();
        EXPECT_EQ(err ? err.Text() : Describe(*cfg), c.want) << c.file;
        // Describe does not show the transport, so it is checked separately for every file in the
        // table.
        EXPECT_EQ(cfg->Transport, "tls") << c.file;
    }

    auto spread = NewConfig(std::string(VORL_SOURCE_DIR) + "/examples/client-servers.yaml", fileYAML);
    ASSERT_FALSE(spread->Reload());
    // The server field is empty because this example uses the list of servers, which Describe
    // leaves out. The next check covers the list, including its order.
    EXPECT_EQ(Describe(*spread), "server= cipher= password=change-this-password pool=6 "
                                 "services=[127.0.0.1:8701>127.0.0.1:8702] redir=");
    EXPECT_EQ(spread->ServerList(), (std::vector<std::string>{"tunnel1.example.net:8700", "tunnel2.example.net:8700",
                                                              "tunnel3.example.net:8700"}));
}

}  // namespace
}  // namespace tunnel
