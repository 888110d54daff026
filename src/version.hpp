// The version this build reports (-v, and the metrics' build information).
#pragma once

namespace tunnel {

inline constexpr const char* Version = "1.0";

}  // namespace tunnel
