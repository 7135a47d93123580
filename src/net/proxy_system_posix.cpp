#include "net/proxy.h"

namespace kc::net {

// Outside Windows there is no system-wide setting beyond the environment.
std::optional<SystemProxySetting> system_proxy_setting() { return std::nullopt; }

}  // namespace kc::net
