// Stand-in bodies so that the application builds: replaced by the white list
// unit. Loading always succeeds and nothing is filtered.
#include "whitelist.hpp"

namespace tunnel {

std::error_code LoadWhiteListFromFile(const std::string&) { return {}; }

bool FilterHost(const std::string&) { return false; }

}  // namespace tunnel
