// The clients file: what the loader reads, what it refuses (naming the entry),
// and the keys of the clients it puts in force.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <string>
#include <vector>

#include "clients.hpp"
#include "config.hpp"
#include "support/tempdir.hpp"
#include "vorl/link.hpp"

namespace tunnel {
namespace {

using testsupport::TempDir;

// One line per client: name, credential and targets; or the error text.
std::string Described(const Result<std::vector<NamedClient>>& read) {
    // An error gives its text and nothing else, so listing and error share one return type. A
    // caller that has to tell them apart still tests the Result, as the table test does before it
    // picks its comparison.
    if (!read) return read.error().Text();
    std::string out;
    for (const NamedClient& c : *read) {
        // A certificate client prints "cert" in place of a password. Each entry ends in a
        // semicolon, so an empty list gives an empty string, and a certificate client b without
        // targets gives "b cert [];".
        out += fmt::format("{} {} [{}];", c.Name, c.Certificate ? "cert" : "pw=" + c.Password,
                           fmt::join(c.Targets, ","));
    }
    return out;
}

// A server configuration of the given kind, with or without what certificate
// clients need: a CA and the server's own certificate.
Config ServerConfig(int kind, bool withCA) {
    Config cfg;
    // The extension has to agree with kind, because the refusal of a certificate client quotes
    // this path as the place where the CA setting is needed.
    cfg.configFile = kind == fileYAML ? "/etc/vorl-tunnel/server.yaml" : "/etc/vorl-tunnel/server.json";
    cfg.ftype = kind;
    if (withCA) {
        cfg.TLSCA = "/etc/vorl-tunnel/ca.pem";
        cfg.TLSCert = "/etc/vorl-tunnel/server.pem";
        cfg.TLSKey = "/etc/vorl-tunnel/server.key";
    }
    return cfg;
}

TEST(ClientsFile, ReadsOrNamesTheEntryAtFault) {
    struct Case {
        const char* name;
        const char* file;  // .yaml or .yml is read as YAML, anything else as JSON
        std::string content;
        bool withCA;
        // For an error this is just the start of the message after the path, so "client 1: name
        // must be 1 to 64" also stands for a longer sentence. For a listing it is the whole text.
        std::string want;  // Described(); an error is "<path>: " then this
    };
    const std::string longName(65, 'a');
    // Messages count entries from 1: a third entry that repeats the first name gives "client 3",
    // followed by "the name of client 1 again". The entry's name is quoted after its number, and
    // left out when it is absent or not a string. Keys are spelled as the file's kind spells them,
    // Name in JSON and name in YAML. The length limit is tried on both sides, with 64 letters
    // accepted and 65 refused.
    const Case cases[] = {
        {"yaml", "c.yaml",
         "- name: office\n  password: pw one\n  targets: [\"10.0.0.5:22\", \"[2001:db8::1]:443\"]\n"
         "- name: build.runner_2-x\n  certificate: true\n",
         true, "office pw=pw one [10.0.0.5:22,[2001:db8::1]:443];build.runner_2-x cert [];"},
        {"json, member names in any case", "c.json",
         R"([{"Name": "a", "Password": "p", "Targets": ["10.0.0.5:22"]}, {"name": "b", "CERTIFICATE": true}])", true,
         "a pw=p [10.0.0.5:22];b cert [];"},
        {"yml, null targets and false certificate", "c.yml", "- name: a\n  password: p\n  certificate: false\n  targets:\n",
         false, "a pw=p [];"},
        {"empty yaml", "c.yaml", "", false, ""},
        {"empty json array", "c.json", "[]", false, ""},
        {"longest name", "c.yaml", fmt::format("- name: {}\n  password: p\n", std::string(64, 'z')), false,
         std::string(64, 'z') + " pw=p [];"},

        {"duplicate name", "c.yaml", "- name: a\n  password: p\n- name: b\n  password: q\n- name: a\n  password: r\n",
         false, "client 3 \"a\": the name of client 1 again"},
        {"name with a space", "c.yaml", "- name: b ob\n  password: p\n", false,
         "client 1 \"b ob\": name must be 1 to 64 of the letters A-Z a-z, digits and . _ -"},
        {"name too long", "c.json", fmt::format(R"([{{"Name": "{}", "Password": "p"}}])", longName), false,
         fmt::format("client 1 \"{}\": Name must be 1 to 64", longName)},
        {"no name", "c.yaml", "- password: p\n", false, "client 1: name must be 1 to 64"},
        {"name not a string", "c.json", R"([{"Name": 7, "Password": "p"}])", false, "client 1: Name must be a string"},
        {"password and certificate", "c.yaml", "- name: a\n  password: p\n  certificate: true\n", true,
         "client 1 \"a\": both password and certificate: true; give one"},
        {"neither", "c.json", R"([{"Name": "a"}])", true,
         "client 1 \"a\": neither Password nor Certificate: true; give one"},
        {"certificate without TLSCA", "c.yaml", "- name: a\n  password: p\n- name: runner\n  certificate: true\n",
         false, "client 2 \"runner\": certificate: true needs tls_ca in /etc/vorl-tunnel/server.yaml"},
        {"certificate not a boolean", "c.yaml", "- name: a\n  certificate: yes please\n", true,
         "client 1 \"a\": certificate must be true or false"},
        {"host name target", "c.yaml", "- name: a\n  password: p\n  targets: [\"db.example:22\"]\n", false,
         "client 1 \"a\": targets entry \"db.example:22\" is no target text"},
        {"target without port", "c.json", R"([{"Name": "a", "Password": "p", "Targets": ["10.0.0.5"]}])", false,
         "client 1 \"a\": Targets entry \"10.0.0.5\" is no target text"},
        {"target not normalised", "c.yaml", "- name: a\n  password: p\n  targets: [\"[2001:DB8::1]:443\"]\n", false,
         "client 1 \"a\": targets entry \"[2001:DB8::1]:443\" is no target text"},
        {"targets not a list", "c.yaml", "- name: a\n  password: p\n  targets: 10.0.0.5:22\n", false,
         "client 1 \"a\": targets must be a sequence of strings"},
        {"entry not a mapping", "c.yaml", "- name: a\n  password: p\n- just text\n", false,
         "client 2: must be a mapping"},
        {"not a list", "c.json", R"({"Name": "a", "Password": "p"})", false,
         "json: the clients must be an array of objects"},
        {"yaml syntax", "c.yaml", "- name: [a\n", false, "yaml: line"},
        {"json syntax", "c.json", R"([{"Name": "a",)", false, "json: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory per case, since many cases share the name c.yaml or c.json and must not meet
        // each other's content.
        TempDir dir;
        const std::string path = dir.Write(c.file, c.content);
        const Config cfg = ServerConfig(std::string_view(c.file).ends_with(".json") ? fileJSON : fileYAML, c.withCA);
        auto read = ReadClientsFile(path, cfg);
        const std::string got = Described(read);
        if (read) {
            EXPECT_EQ(got, c.want);
        } else {
            // Searching backwards from position 0 can match at index 0 and nowhere else, so this
            // tests for a prefix. A parser's own text, as after "yaml: line", is thereby checked
            // without its details.
            EXPECT_EQ(got.rfind(path + ": " + c.want, 0), 0u) << got;
        }
    }
}

// The shipped example server reads its clients file, relative to itself.
TEST(ClientsFile, ShippedExample) {
    auto cfg = NewConfig(std::string(VORL_SOURCE_DIR) + "/examples/server-clients.json", fileJSON);
    // Reload returns an error that tests true on failure, so the assertion stops the test before
    // the fields of a record that failed to load are compared.
    ASSERT_FALSE(cfg->Reload());
    EXPECT_EQ(cfg->ClientsFile, std::string(VORL_SOURCE_DIR) + "/examples/clients.yaml");
    EXPECT_EQ(Described(ReadClientsFile(cfg->ClientsFile, *cfg)),
              "office pw=change-this-office-password [127.0.0.1:8702];"
              "build-runner pw=change-this-runner-password [127.0.0.1:8704];");
    auto client = NewConfig(std::string(VORL_SOURCE_DIR) + "/examples/client-named.yaml", fileYAML);
    ASSERT_FALSE(client->Reload());
    // Name and password have to match the office entry checked above, so the example files for
    // server and client must be edited together.
    EXPECT_EQ(client->ClientName, "office");
    EXPECT_EQ(client->Password, "change-this-office-password");
}

TEST(ClientsFile, AMissingFileNamesItsPath) {
    TempDir dir;
    auto read = ReadClientsFile(dir / "none.yaml", ServerConfig(fileYAML, false));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text(), "open " + (dir / "none.yaml") + ": no such file or directory");
}

// The clients in force: found by name, keyed by name and password, a failed
// load keeping them, and an unchanged client keeping its derived key.
TEST(ClientsFile, LoadPutsClientsInForceByName) {
    // The clients in force are held outside this test: LoadClients is given no object to fill, and
    // the lookups name none. The steps below build on one another, so their order matters.
    TempDir dir;
    const Config cfg = ServerConfig(fileYAML, true);
    const std::string path = dir / "clients.yaml";
    dir.Write("clients.yaml",
              "- name: a\n  password: same\n  targets: [\"10.0.0.5:22\"]\n"
              "- name: b\n  password: same\n"
              "- name: c\n  certificate: true\n");
    size_t count = 0;
    ASSERT_FALSE(LoadClients(path, cfg, &count));
    EXPECT_EQ(count, 3u);

    std::vector<uint8_t> keyA, keyB, unknown;
    ASSERT_TRUE(LookupClientKey("a", keyA));
    ASSERT_TRUE(LookupClientKey("b", keyB));
    EXPECT_EQ(keyA, vorl::DeriveNamedPsk("a", "same"));
    // The two clients differ in name alone, so different keys show that the name enters the
    // derivation.
    EXPECT_NE(keyA, keyB) << "two names with one password share a key";
    EXPECT_NE(keyA, vorl::DerivePsk("same")) << "a named key equals the unnamed one";
    EXPECT_FALSE(LookupClientKey("c", unknown)) << "a certificate client has a key";
    EXPECT_FALSE(LookupClientKey("d", unknown));
    // This text contains spaces, which the rule for client names refuses, so no clients file can
    // define a client with this name.
    EXPECT_FALSE(LookupClientKey("vorl-tunnel link psk v1", unknown)) << "the unnamed identity is accepted";

    struct Reach {
        const char* client;
        const char* target;
        bool allowed;
    };
    // The first client lists one target and is held to it. The second lists none and may reach the
    // very address the first is refused.
    const Reach reaches[] = {{"a", "10.0.0.5:22", true}, {"a", "10.0.0.6:22", false}, {"b", "10.0.0.6:22", true}};
    for (const Reach& r : reaches) {
        auto c = FindClient(r.client);
        ASSERT_TRUE(c) << r.client;
        EXPECT_EQ(c->Allows(r.target), r.allowed) << r.client << " " << r.target;
    }
    // Names are passed over until one belongs to a certificate client: x is unknown, a has a
    // password, c matches.
    EXPECT_EQ(FindCertificateClient({"x", "a", "c"}), FindClient("c")) << "a password client taken by certificate";
    EXPECT_EQ(FindCertificateClient({"a", "x"}), nullptr);

    // A file that fails to load changes nothing.
    dir.Write("clients.yaml", "- name: a\n  password: other\n- name: a\n  password: again\n");
    // The second entry repeats the first one's name, so the whole file is refused, its valid first
    // entry included. Client c, which this file does not mention, must still be found from the
    // earlier load.
    EXPECT_TRUE(LoadClients(path, cfg));
    EXPECT_TRUE(FindClient("c"));

    // b keeps its key; a's changes with its password; c has gone.
    const auto bBefore = FindClient("b");
    dir.Write("clients.yaml", "- name: a\n  password: other\n- name: b\n  password: same\n");
    ASSERT_FALSE(LoadClients(path, cfg, &count));
    EXPECT_EQ(count, 2u);
    std::vector<uint8_t> keyA2;
    ASSERT_TRUE(LookupClientKey("a", keyA2));
    EXPECT_EQ(keyA2, vorl::DeriveNamedPsk("a", "other"));
    EXPECT_TRUE(FindClient("b")->SameCredential(*bBefore));
    // The new file drops the target list of this client, so the address refused under the first
    // load is now allowed.
    EXPECT_TRUE(FindClient("a")->Allows("10.0.0.6:22")) << "a client without targets is refused a target";
    EXPECT_EQ(FindClient("c"), nullptr);
}

}  // namespace
}  // namespace tunnel
