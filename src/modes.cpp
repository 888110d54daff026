// NOT BUILT YET: the modes' tasks arrive with the tunnel server, tunnel client
// and redirect client units. Until then these hooks start nothing, and a
// process in any mode only waits for signals.
#include "modes.hpp"

namespace tunnel {

void StartServer(std::shared_ptr<const Config>, std::shared_ptr<vorl::Config>, Workers&) {}

void StartClient(const Service&, std::shared_ptr<const Config>, std::shared_ptr<vorl::Config>, Workers&) {}

void StartRedirect(std::shared_ptr<const Config>, std::shared_ptr<vorl::Config>, Workers&) {}

}  // namespace tunnel
