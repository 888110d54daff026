// Entry points of the three modes. Each builds its mode object(s) from the
// tunnel Config and the process's mux Config, starts their tasks on the
// workers and returns at once.
#pragma once

#include <memory>

#include "config.hpp"
#include "utils.hpp"

namespace tunnel {

// Server mode: one TunnelServer listening on cfg->ServerAddr.
void StartServer(std::shared_ptr<const Config> cfg, std::shared_ptr<vorl::Config> vorlCfg, Workers& workers);

// Client mode: one TunnelClient for the service.
void StartClient(const Service& service, std::shared_ptr<const Config> cfg, std::shared_ptr<vorl::Config> vorlCfg,
                 Workers& workers);

// Redirect mode: one RedirClient listening on cfg->RedirServerAddr.
void StartRedirect(std::shared_ptr<const Config> cfg, std::shared_ptr<vorl::Config> vorlCfg, Workers& workers);

}  // namespace tunnel
