#include "vorl/mux.hpp"

#include <fmt/format.h>

namespace vorl {

namespace {

// Errors of VerifyConfig: texts only, each made for its one check.
enum class ConfigErrc { backlog = 1, keepAliveInterval, windowSize, maxStreams };

class ConfigCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "vorl.config"; }
    std::string message(int ev) const override {
        switch (ConfigErrc(ev)) {
        case ConfigErrc::backlog: return "backlog must be positive";
        case ConfigErrc::keepAliveInterval: return "keep-alive interval must be positive";
        case ConfigErrc::windowSize:
            return fmt::format("MaxStreamWindowSize must be larger than {}", initialWindow);
        case ConfigErrc::maxStreams: return "MaxStreams must be positive";
        }
        return "invalid config";
    }
    static constexpr uint32_t initialWindow = 524288;
};

const ConfigCategory configCategory;

}  // namespace

std::shared_ptr<Config> DefaultConfig() { return std::make_shared<Config>(); }

std::error_code VerifyConfig(const Config& c) {
    if (c.AcceptBacklog <= 0) return {int(ConfigErrc::backlog), configCategory};
    if (c.KeepAliveInterval.count() <= 0) return {int(ConfigErrc::keepAliveInterval), configCategory};
    if (c.MaxStreamWindowSize < ConfigCategory::initialWindow) return {int(ConfigErrc::windowSize), configCategory};
    if (c.MaxStreams <= 0) return {int(ConfigErrc::maxStreams), configCategory};
    return {};
}

}  // namespace vorl
