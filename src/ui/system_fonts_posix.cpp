#include "ui/system_fonts.h"

namespace kc::ui {

// Where Debian's ttf-mscorefonts-installer puts them.
std::filesystem::path system_font_dir() { return "/usr/share/fonts/truetype/msttcorefonts"; }

}  // namespace kc::ui
