#pragma once

#include <string_view>

namespace kc::version {

// The agent version: shown in the tray menu, sent to the relay, compared with releases.
inline constexpr std::string_view VERSION = "1.0.5";

}  // namespace kc::version
