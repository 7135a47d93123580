#include "discovery/local_discovery.h"

namespace kc::discovery {

// Only the Windows runtime leaves its ports behind for us.
std::vector<int> _registry_ports() { return {}; }

}  // namespace kc::discovery
