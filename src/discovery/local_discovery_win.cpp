#include "discovery/local_discovery.h"

#include "base/config.h"

namespace kc::discovery {

std::vector<int> _registry_ports() {
    // As UTF-8 from the wide environment: an APPDATA under a user name outside the code page
    // still leads to the file.
    const auto appdata = config::env("APPDATA");
    if (!appdata || appdata->empty()) return {};
    return read_running_ports(config::utf8_path(*appdata) / "Kestrune" / "running-ports");
}

}  // namespace kc::discovery
