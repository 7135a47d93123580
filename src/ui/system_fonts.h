// Where this system keeps its installed fonts; system_fonts_win.cpp and system_fonts_posix.cpp
// answer it.
#pragma once

#include <filesystem>

namespace kc::ui {

// The folder of the TrueType files the login window looks for first (Arial, Segoe UI).
std::filesystem::path system_font_dir();

}  // namespace kc::ui
