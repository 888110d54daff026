// Reads a gzip-compressed profile.proto file, enough to check its samples.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct Profile {
    struct Sample {
        std::vector<uint64_t> locationIds;  // innermost first
        std::vector<int64_t> values;
    };
    std::vector<std::pair<std::string, std::string>> sampleTypes;  // (type, unit)
    std::vector<Sample> samples;
    std::map<uint64_t, std::vector<uint64_t>> locationFunctions;  // location id -> function ids
    std::map<uint64_t, std::string> functionNames;                 // function id -> name
    std::pair<std::string, std::string> periodType;
    int64_t period = 0;

    // The function names of a sample's stack, innermost first.
    std::vector<std::string> Stack(const Sample& s) const;
};

// Decodes the profile in data (gzip-compressed). Nothing when it is not a
// well-formed gzip stream holding a well-formed profile message.
std::optional<Profile> ParseProfile(const std::string& data);

}  // namespace testsupport
