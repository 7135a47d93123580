#include "base/config_platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kc::config {

Os detail::this_os() {
#if defined(__APPLE__)
    return Os::MacOs;
#else
    return Os::Other;
#endif
}

fs::path detail::home_folder() {
    if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return fs::path(pw->pw_dir);
    return fs::path(".");
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::string machine_node_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::string();
    return std::string(name);
}

std::string local_user_name() {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_name != nullptr)
        return std::string(pw->pw_name);
    return env("USER").value_or("");
}

}  // namespace kc::config
