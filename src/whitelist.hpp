// The white list: the targets that the server may dial, read from a file.
// Until a file with at least one entry is loaded, every target is allowed.
#pragma once

#include <string>

#include "error.hpp"

namespace tunnel {

// Reads the file and puts its entries in force as a whole: one target text per
// line (CR LF or LF line ends; spaces are part of an entry), up to the first
// empty line. No entry switches the list off. On error nothing changes.
Error LoadWhiteListFromFile(const std::string& path);

// True when the target must be refused: a list is in force and lacks it.
bool FilterHost(const std::string& target);

}  // namespace tunnel
