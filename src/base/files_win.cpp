#include "base/files_platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>

namespace kc::files::detail {

std::FILE* open_new(const std::filesystem::path& file, bool) {
    // By its wide name: a user folder may hold any character.
    const int fd =
        ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* f = ::_fdopen(fd, "wb");
    if (f == nullptr) ::_close(fd);
    return f;
}

bool flush_to_disk(std::FILE* f) { return std::fflush(f) == 0 && ::_commit(::_fileno(f)) == 0; }

// NTFS journals the rename itself.
void flush_folder(const std::filesystem::path&) {}

void replace(const std::filesystem::path& from, const std::filesystem::path& to,
             std::error_code& ec) {
    // The target replaced in one step, flushed before the call returns.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ec.clear();
        return;
    }
    ec.assign(static_cast<int>(GetLastError()), std::system_category());
}

}  // namespace kc::files::detail
