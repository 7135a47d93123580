#include "discovery/local_discovery.h"

#include "base/config.h"

#include <string>

namespace kc::discovery {

std::vector<int> _registry_ports() {
    // As UTF-8 from the wide environment: an APPDATA under a user name outside the code page
    // still leads to the file.
    const auto appdata = config::env("APPDATA");
    if (!appdata || appdata->empty()) return {};
    const std::filesystem::path base(std::u8string(appdata->begin(), appdata->end()));
    return read_running_ports(base / "Kestrune" / "running-ports");
}

}  // namespace kc::discovery
