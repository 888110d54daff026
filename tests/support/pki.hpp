// A throw-away PKI made with the openssl command for TLS tests: a CA with a
// server and a client certificate and three that each name one host, two
// outside their validity, and a second CA, unknown to the first, with a client
// certificate of its own; and the server's key encrypted.
#pragma once

#include <string>
#include <vector>

#include "support/tempdir.hpp"

namespace testsupport {

class TestPki {
public:
    // Generates everything; Ok tells whether openssl did.
    TestPki();
    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }

    std::string CA() const { return dir_ / "ca.pem"; }
    // For 127.0.0.1 and localhost.
    std::string ServerCert() const { return dir_ / "server.pem"; }
    std::string ServerKey() const { return dir_ / "server.key"; }
    std::string ClientCert() const { return dir_ / "client.pem"; }
    std::string ClientKey() const { return dir_ / "client.key"; }
    std::string OtherCA() const { return dir_ / "other-ca.pem"; }
    // Signed by the CA, each naming one host only.
    std::string LocalhostOnlyCert() const { return dir_ / "localhost-only.pem"; }
    std::string LocalhostOnlyKey() const { return dir_ / "localhost-only.key"; }
    std::string IpOnlyCert() const { return dir_ / "ip-only.pem"; }  // 127.0.0.1
    std::string IpOnlyKey() const { return dir_ / "ip-only.key"; }
    std::string ElsewhereCert() const { return dir_ / "elsewhere.pem"; }  // elsewhere.invalid
    std::string ElsewhereKey() const { return dir_ / "elsewhere.key"; }
    // Signed by the CA for 127.0.0.1 and localhost, valid in January 2020 only,
    // and from 2099 on only.
    std::string ExpiredCert() const { return dir_ / "expired.pem"; }
    std::string ExpiredKey() const { return dir_ / "expired.key"; }
    std::string NotYetValidCert() const { return dir_ / "future.pem"; }
    std::string NotYetValidKey() const { return dir_ / "future.key"; }
    // ServerKey encrypted with a pass phrase.
    std::string EncryptedServerKey() const { return dir_ / "server-encrypted.key"; }
    // Signed by the other CA.
    std::string RogueCert() const { return dir_ / "rogue.pem"; }
    std::string RogueKey() const { return dir_ / "rogue.key"; }

    const TempDir& Dir() const { return dir_; }

private:
    bool run(const std::vector<std::string>& args);

    TempDir dir_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace testsupport
