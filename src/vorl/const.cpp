/*
 * Formats a frame header as one line of decimal fields for log messages.
 */
#include "vorl/const.hpp"

#include <fmt/format.h>

namespace vorl {

std::string header::String() const {
    return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", Version(), MsgType(), Flags(),
                       StreamID(), Length());
}

}  // namespace vorl
