// Start-up checks of the configuration: a malformed dial address, or a pool
// larger than the maximum, ends the process; settings with which every
// connection will fail, and a server open to anyone, are reported as warnings.
#pragma once

#include <string>
#include <vector>

#include "config.hpp"
#include "error.hpp"

namespace tunnel {

enum class RunMode { server, client, redirect };

// The largest PoolSize: links a client keeps to its servers.
constexpr int64_t maxPoolSize = 4096;

// The form of a dial address: host:port, the port a number from 1 to 65535
// or a known service name (ResolvePort). The host is not resolved: a server
// whose name does not resolve yet may later. Error text "dial tcp ADDR: cause".
Error CheckDialAddress(const std::string& addr);

// A PoolSize above maxPoolSize, as an error naming the file and the key; none
// for any other.
Error CheckPoolSize(const Config& cfg);

// Whether the server serves only clients that prove something: the password
// or a certificate from TLSCA over TLS, or the cipher's key.
bool ClientsAuthenticated(const Config& cfg);

// Lines beginning with "Warning:" about the settings of mode. whiteListInForce:
// the server refuses targets that a loaded white list lacks.
std::vector<std::string> SettingsWarnings(const Config& cfg, RunMode mode, bool whiteListInForce);

}  // namespace tunnel
