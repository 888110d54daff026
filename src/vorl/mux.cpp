/*
 * Builds the default Config and range-checks a given one, returning an empty error_code when the
 * checks pass.
 */
#include "vorl/mux.hpp"

#include "vorl/const.hpp"

namespace vorl {

std::shared_ptr<Config> DefaultConfig() { return std::make_shared<Config>(); }

error_code VerifyConfig(const Config& c) {
    if (c.AcceptBacklog <= 0) return Errc::backlogNotPositive;
    if (c.KeepAliveInterval.count() <= 0) return Errc::keepAliveIntervalNotPositive;
    // A maximum equal to initialStreamWindow passes.
    if (c.MaxStreamWindowSize < initialStreamWindow) return Errc::windowTooSmall;
    if (c.MaxStreams <= 0) return Errc::maxStreamsNotPositive;
    return {};
}

}  // namespace vorl
