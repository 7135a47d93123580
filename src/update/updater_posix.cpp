// The self-update on Linux: a detached Ed25519 signature beside the download, a shell script
// that swaps the executable by an atomic rename.
#include "update/updater_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kc::update::platform {

std::string download_name(const std::string& version) { return "kestrune-connect-" + version; }

std::string cannot_verify(const Settings& s) {
    if (s.public_key.find_first_not_of(" \t\r\n") == std::string::npos)
        return "questa build non ha la chiave per verificarlo";
    return "";
}

std::string verify_download(net::HttpClient& http, const std::string& url,
                            const std::filesystem::path& file, const Settings& s) {
    net::HttpResponse sig;
    try {
        net::HttpRequest req;
        req.url = url + ".sig";
        req.timeout = std::chrono::seconds(120);
        sig = http.request(std::move(req));
    } catch (const std::exception& e) {
        return std::string("firma non scaricata: ") + e.what();
    }
    if (sig.status != 200) return "firma non scaricata: HTTP " + std::to_string(sig.status);
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return "file non leggibile";
    return verify_ed25519(data, sig.body, s.public_key);
}

std::optional<std::filesystem::path> write_script(const std::filesystem::path& folder,
                                                  const std::filesystem::path& new_file,
                                                  const Settings& s, std::string& error) {
    const auto script = folder / "kestrune_connect_update.sh";
    const std::string text = posix_script(s.pid, new_file, s.exe, folder);
    // Created new in the private folder, readable and runnable by this user only.
    const int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) {
        error = script.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int saved = errno;
    ::close(fd);
    if (!written) {
        error = script.string() + ": " + std::strerror(saved);
        return std::nullopt;
    }
    return script;
}

std::filesystem::path running_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

long process_id() { return static_cast<long>(::getpid()); }

}  // namespace kc::update::platform
