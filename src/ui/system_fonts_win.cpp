#include "ui/system_fonts.h"

#include "base/config.h"

namespace kc::ui {

std::filesystem::path system_font_dir() {
    const auto windir = config::env("WINDIR");
    return (windir && !windir->empty() ? config::utf8_path(*windir) : std::filesystem::path("C:\\Windows")) /
           "Fonts";
}

}  // namespace kc::ui
