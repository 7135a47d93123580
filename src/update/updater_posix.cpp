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
                            const std::filesystem::path& file, const Settings& s, bool& lasting) {
    lasting = false;  // a signature is checked here alone: another download may pass
    // Fetched the way the download was: its redirects followed (never from https to plain
    // http), into the same private folder.
    const auto sig_url = signature_url(url);
    if (!sig_url) return "indirizzo della firma non ricavabile da " + url;
    auto sig_file = file;
    sig_file += ".sig";
    try {
        http.download(*sig_url, sig_file, std::chrono::seconds(30));
    } catch (const std::exception& e) {
        return std::string("firma non scaricata: ") + e.what();
    }
    auto read_all = [](const std::filesystem::path& p, std::string& out) {
        std::ifstream in(p, std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return in.good() || in.eof();
    };
    std::string signature, data;
    const bool sig_read = read_all(sig_file, signature);
    std::error_code ignored;
    std::filesystem::remove(sig_file, ignored);
    if (!sig_read) return "firma non leggibile";
    if (!read_all(file, data)) return "file non leggibile";
    return verify_ed25519(data, signature, s.public_key);
}

std::string script_blocker(const std::filesystem::path&, const Settings&) {
    return "";  // the shell script quotes any path
}

bool stage(const std::filesystem::path&, const Settings&, std::string&) {
    return true;  // the script copies beside the executable itself, then renames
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
