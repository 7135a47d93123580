#include "base/assets.h"

#include <system_error>

namespace kc::assets {

fs::path executable_path() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

}  // namespace kc::assets
