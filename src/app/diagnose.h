// `kestrune-connect --diagnose`: what a support call needs in one step. Runs on its own, the
// agent running or not, and prints one line per check with "ok" or what failed and why; nothing
// it prints is a secret. Each check has its own limit and the whole run ends within 30 s.
#pragma once

#include <cstdio>
#include <filesystem>

namespace kc::app {

// Returns 0 when every check passed, 1 otherwise.
int run_diagnose(std::FILE* out, const std::filesystem::path& data_folder,
                 const std::filesystem::path& executable_dir);

}  // namespace kc::app
