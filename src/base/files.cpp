#include "base/files.h"

#include "base/files_platform.h"

#include <openssl/rand.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <thread>

namespace kc::files {

namespace fs = std::filesystem;

namespace {

// A name of its own beside `file` for each write: two writers of the same file (two agents on
// one data folder, or two threads) never write into each other's temporary file.
fs::path temporary_beside(const fs::path& file) {
    unsigned char b[6];
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string suffix = ".tmp-";
    for (unsigned char x : b) {
        suffix.push_back(hex[x >> 4]);
        suffix.push_back(hex[x & 0x0F]);
    }
    fs::path tmp = file;
    tmp += suffix;
    return tmp;
}

}  // namespace

void replace_file(const fs::path& file, std::string_view bytes, bool owner_only) {
    const fs::path tmp = temporary_beside(file);
    std::FILE* out = detail::open_new(tmp, owner_only);
    if (out == nullptr) {
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "cannot write " + tmp.string());
    }
    // On the disk before the rename: a power cut right after it must not leave an empty file.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() &&
                         detail::flush_to_disk(out);
    const bool closed = std::fclose(out) == 0;
    std::error_code ignored;
    if (!written || !closed) {
        fs::remove(tmp, ignored);
        throw std::system_error(EIO, std::generic_category(), "cannot write " + tmp.string());
    }
    // On Windows a reader (or a virus scanner) that has the file open makes the replace fail for
    // a moment: a few tries before giving up.
    std::error_code ec;
    for (int attempt = 0; attempt < 10; ++attempt) {
        detail::replace(tmp, file, ec);
        if (!ec || fs::is_directory(file, ignored)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ec) {
        fs::remove(tmp, ignored);
        throw std::system_error(ec, "cannot replace " + file.string());
    }
    detail::flush_folder(file.parent_path());
}

std::size_t remove_stale_temporaries(const fs::path& folder, std::chrono::seconds min_age) {
    std::size_t removed = 0;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // "<name>.tmp-" and twelve lower-case hexadecimal digits, as temporary_beside makes them.
        const auto at = name.rfind(".tmp-");
        if (at == std::string::npos || at == 0 || name.size() - at != 5 + 12) continue;
        if (name.find_first_not_of("0123456789abcdef", at + 5) != std::string::npos) continue;
        std::error_code file_ec;
        if (!it->is_regular_file(file_ec)) continue;
        const auto written = fs::last_write_time(it->path(), file_ec);
        if (file_ec || now - written < min_age) continue;
        if (fs::remove(it->path(), file_ec)) ++removed;
    }
    return removed;
}

}  // namespace kc::files
