// The white list: the targets that the server may dial, read from a file.
// Until a file with at least one entry is loaded, every target is allowed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "error.hpp"

namespace tunnel {

// What a successful load put in force, for the operator's warnings.
struct WhiteListSummary {
    size_t entries = 0;              // distinct entries; 0 switched the list off
    size_t neverMatching = 0;        // entries that no target text can equal
    std::string firstNeverMatching;  // the first of them in the file

    // One line, beginning with "Warning:", per finding: a list with no
    // entries, and entries that never match.
    std::vector<std::string> Warnings() const;
};

// Reads the file and puts its entries in force as a whole: one target text per
// line (CR LF or LF line ends; spaces are part of an entry), up to the first
// empty line. No entry switches the list off. On error nothing changes;
// otherwise summary, when given, describes the list now in force.
Error LoadWhiteListFromFile(const std::string& path, WhiteListSummary* summary = nullptr);

// Whether some target text can equal entry: it is exactly the text the server
// makes of a target's address and port ("10.0.0.5:22", "[2001:db8::1]:443").
bool CanMatchTarget(const std::string& entry);

// True when the target must be refused: a list is in force and lacks it.
bool FilterHost(const std::string& target);

}  // namespace tunnel
