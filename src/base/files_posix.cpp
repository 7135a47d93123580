#include "base/files_platform.h"

#include <fcntl.h>
#include <unistd.h>

namespace kc::files::detail {

std::FILE* open_new(const std::filesystem::path& file, bool owner_only) {
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) ::close(fd);
    return f;
}

bool flush_to_disk(std::FILE* f) { return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0; }

void replace(const std::filesystem::path& from, const std::filesystem::path& to,
             std::error_code& ec) {
    std::filesystem::rename(from, to, ec);
}

void flush_folder(const std::filesystem::path& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace kc::files::detail
