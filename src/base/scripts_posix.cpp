#include "base/scripts.h"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace kc::scripts {

std::filesystem::path make_private_dir(const std::filesystem::path& root,
                                       std::string_view prefix) {
    // mkdtemp: mode 0700, under a name no other user could have planted or could swap.
    std::string tmpl = (root / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("cartella temporanea non creata: " + tmpl);
    return tmpl;
}

void start_detached(const std::filesystem::path& script) {
    const std::string path = script.string();
    // The script runs in a session of its own, a grandchild adopted by init, so it outlives us.
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork non riuscito");
    if (child == 0) {
        ::setsid();
        if (::fork() == 0) {
            // Nothing of ours (sockets, the log) is handed on to the script or what it starts.
#if defined(__linux__)
            if (::close_range(3, ~0U, 0) != 0)
#endif
            {
                const long max_fd = ::sysconf(_SC_OPEN_MAX);
                for (int fd = 3; fd < (max_fd > 0 ? max_fd : 1024); ++fd) ::close(fd);
            }
            ::execl("/bin/sh", "sh", path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("avvio dello script non riuscito");
}

}  // namespace kc::scripts
