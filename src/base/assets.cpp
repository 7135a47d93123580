#include "base/assets.h"

#include <system_error>

namespace kc::assets {

fs::path _resolve(RunMode mode, std::string_view name, const fs::path& dev_folder,
                  const fs::path& unpack_folder) {
    if (mode == RunMode::Packaged) return unpack_folder / name;
    return dev_folder / name;
}

Paths resolve(RunMode mode, const fs::path& unpack_folder, const fs::path& source_dir) {
    const fs::path icon_dev = source_dir.parent_path() / "frontend" / "public";
    const fs::path img_dev = source_dir / "assets_img";
    return Paths{
        _resolve(mode, "Logo_Kestrune.ico", icon_dev, unpack_folder),
        _resolve(mode, "auth-hero.png", img_dev, unpack_folder),
        _resolve(mode, "logo.png", img_dev, unpack_folder),
    };
}

fs::path executable_dir() {
    const fs::path exe = executable_path();
    std::error_code ec;
    if (exe.empty()) return fs::current_path(ec);
    return exe.parent_path();
}

}  // namespace kc::assets
