// The white list of targets the server may connect to.
// Stand-in declarations: replaced by the white list unit.
#pragma once

#include <string>
#include <system_error>

namespace tunnel {

// Reads the white list file at path and makes it the list in force.
std::error_code LoadWhiteListFromFile(const std::string& path);

// True when the server must refuse target (host:port).
bool FilterHost(const std::string& target);

}  // namespace tunnel
