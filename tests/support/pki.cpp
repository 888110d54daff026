/*
 * Builds the certificates by running openssl once per step inside the temporary directory, where
 * the steps find each other's output by relative file name. The constructor first writes the
 * extension files and the ca configuration, then makes the CAs, the leaf certificates they sign
 * and the encrypted key. The first failing step ends the chain and leaves its message in error_.
 */
#include "support/pki.hpp"

#include <vector>

#include "support/process.hpp"

namespace testsupport {

namespace {

const char* opensslBin = "/usr/bin/openssl";

}  // namespace

// Needs at least one argument, since the subcommand in front names the step in error_. Success
// means exit status 0 within 60 seconds.
bool TestPki::run(const std::vector<std::string>& args) {
    RunResult r = RunProcess(opensslBin, args, SpawnOptions{dir_.Path().string(), {}}, milliseconds(60000));
    if (r.status.Exited(0)) return true;
    error_ = "openssl " + args.front() + ": " + r.status.String() + "\n" + r.err;
    return false;
}

TestPki::TestPki() {
    // Both serverAuth and clientAuth are listed, so the same extension file serves either side of
    // a connection.
    auto writeExt = [&](const std::string& name, const std::string& altNames) {
        dir_.Write(name + ".ext",
                   "subjectAltName=" + altNames +
                       "\n"
                       "basicConstraints=critical,CA:FALSE\n"
                       "keyUsage=critical,digitalSignature\n"
                       "extendedKeyUsage=serverAuth,clientAuth\n");
    };
    writeExt("leaf", "IP:127.0.0.1,DNS:localhost");
    writeExt("localhost-only", "DNS:localhost");
    writeExt("ip-only", "IP:127.0.0.1");
    writeExt("elsewhere", "DNS:elsewhere.invalid");
    auto makeCA = [&](const std::string& name, const std::string& cn) {
        return run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + cn, "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    };
    // The extensions are added at signing, not in the request. For example, makeLeaf("rogue",
    // "other-ca") writes rogue.key and rogue.csr, then signs with other-ca.key and leaf.ext into
    // rogue.pem.
    auto makeLeaf = [&](const std::string& name, const std::string& ca, const std::string& ext = "leaf") {
        return run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name}) &&
               run({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
                    "-out", name + ".pem", "-days", "2", "-extfile", ext + ".ext"});
    };
    // Fixed validity periods take the ca command, which keeps a database.
    dir_.Write("ca.cnf",
               "[ca]\ndefault_ca = fixed\n"
               "[fixed]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial.txt\n"
               "default_md = sha256\npolicy = any\ncopy_extensions = none\n"
               "[any]\ncommonName = supplied\n");
    // The ca command expects its database to exist, even if empty, before the first certificate.
    dir_.Write("index.txt", "");
    dir_.Write("serial.txt", "01\n");
    // Times are YYYYMMDDHHMMSSZ in UTC. The extensions come from leaf.ext as for the server
    // certificate, so a rejection points to the dates and not to the host name.
    auto makeDated = [&](const std::string& name, const std::string& start, const std::string& end) {
        return run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name}) &&
               run({"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in", name + ".csr",
                    "-out", name + ".pem", "-startdate", start, "-enddate", end, "-extfile", "leaf.ext", "-notext"});
    };
    // The order matters: a CA must exist before it signs, and the last step reads the server.key
    // made earlier. && stops at the first failure, so error_ isn't overwritten by later ones.
    ok_ = makeCA("ca", "Test CA") && makeCA("other-ca", "Other CA") && makeLeaf("server", "ca") &&
          makeLeaf("client", "ca") && makeLeaf("rogue", "other-ca") && makeLeaf("localhost-only", "ca", "localhost-only") &&
          makeLeaf("ip-only", "ca", "ip-only") && makeLeaf("elsewhere", "ca", "elsewhere") &&
          makeDated("expired", "20200101000000Z", "20200201000000Z") &&
          makeDated("future", "20990101000000Z", "20991231000000Z") &&
          run({"pkey", "-in", "server.key", "-out", "server-encrypted.key", "-aes256", "-passout", "pass:secret"});
}

}  // namespace testsupport
