// Where the three image assets are found.
#pragma once

#include "base/run_mode.h"

#include <filesystem>
#include <string_view>

namespace kc::assets {

namespace fs = std::filesystem;

struct Paths {
    fs::path ICON_ICO;
    fs::path HERO_IMG;
    fs::path LOGO_IMG;
};

// The packaged executable finds a file in its unpack folder; a development run in the given
// development folder.
fs::path _resolve(RunMode mode, std::string_view name, const fs::path& dev_folder,
                  const fs::path& unpack_folder);

// All three paths for a run mode. `source_dir` is the program's source folder; existence is
// not tested here.
Paths resolve(RunMode mode, const fs::path& unpack_folder, const fs::path& source_dir);

// The running executable's full path (empty when it cannot be found), and its folder.
fs::path executable_path();
fs::path executable_dir();

}  // namespace kc::assets
