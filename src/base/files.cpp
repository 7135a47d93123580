#include "base/files.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace kc::files {

namespace fs = std::filesystem;

void replace_file(const fs::path& file, std::string_view bytes) {
    fs::path tmp = file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                    "cannot write " + tmp.string());
        }
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            out.close();
            std::error_code ignored;
            fs::remove(tmp, ignored);
            throw std::system_error(EIO, std::generic_category(), "cannot write " + tmp.string());
        }
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw std::system_error(ec, "cannot replace " + file.string());
    }
}

}  // namespace kc::files
