#include "ui/system_fonts.h"

#include "base/config.h"

#include <string>

namespace kc::ui {

std::filesystem::path system_font_dir() {
    const auto windir = config::env("WINDIR");
    const std::filesystem::path base =
        windir && !windir->empty() ? std::filesystem::path(std::u8string(windir->begin(), windir->end()))
                                   : std::filesystem::path("C:\\Windows");
    return base / "Fonts";
}

}  // namespace kc::ui
