// What the configuration asks of the operating system; config_win.cpp and config_posix.cpp
// answer it. `env` and `machine_node_name` (config.h) live there too.
#pragma once

#include "base/config.h"

#include <filesystem>
#include <string>

namespace kc::config::detail {

// The system this build runs on.
Os this_os();

// The user's home folder; "." when none can be found.
std::filesystem::path home_folder();

}  // namespace kc::config::detail
