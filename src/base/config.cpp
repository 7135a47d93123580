#include "base/config.h"
#include "base/config_platform.h"

#include "base/files.h"
#include "build_settings.h"
#include "json/wire.h"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

namespace kc::config {

fs::path utf8_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

fs::path data_folder(Os os, const std::function<std::optional<std::string>(const char*)>& getenv,
                     const fs::path& home) {
    switch (os) {
        case Os::Windows: {
            auto appdata = getenv("APPDATA");
            const fs::path base = appdata ? utf8_path(*appdata) : home;
            return base / "KestruneConnect";
        }
        case Os::MacOs:
            return home / "Library" / "Application Support" / "KestruneConnect";
        case Os::Other:
            break;
    }
    return home / "KestruneConnect";
}

std::string utf8_text(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

Paths paths_in(const fs::path& app_dir) {
    return Paths{app_dir, app_dir / CONFIG_FILE, app_dir / TOKEN_FILE, app_dir / LOG_FILE};
}

const Paths& paths() {
    static const Paths p = paths_in(data_folder(detail::this_os(), env, detail::home_folder()));
    return p;
}

bool ensure_app_dir(std::error_code& ec) {
    ec.clear();
    fs::create_directories(paths().APP_DIR, ec);
    if (ec) return false;
    return fs::is_directory(paths().APP_DIR, ec);
}

Record defaults() {
    Record r;
    r["api_base"] = DEFAULT_API_BASE;
    boost::json::array ports;
    for (int p : {8000, 8001, 8002, 8003, 8004, 8005}) ports.emplace_back(p);
    r["scan_ports"] = std::move(ports);
    r["machine_node_id"] = "";
    return r;
}

Record load_from(const fs::path& file) {
    Record record = defaults();
    std::ifstream in(file, std::ios::binary);
    if (!in) return record;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return record;
    auto parsed = kc::json::read_text(buf.str());
    if (!parsed || !parsed->is_object()) return record;
    // Each member of the file replaces a default in place, whole, or is appended after them.
    for (auto& member : parsed->get_object()) record[member.key()] = std::move(member.value());
    return record;
}

Record load() { return load_from(paths().CONFIG_PATH); }

void save_to(const Record& record, const fs::path& file) {
    const std::string text = kc::json::write_indented(boost::json::value(record));
    files::replace_file(file, text);
}

void save(const Record& record) { save_to(record, paths().CONFIG_PATH); }

std::string new_uuid4() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[b[i] >> 4]);
        s.push_back(hex[b[i] & 0x0F]);
    }
    return s;
}

std::string machine_node_id(Record& record, const fs::path& file) {
    // Set while a generated id is in memory but not on disk: without a stored id every start
    // would present a new node, so each later call tries the save again.
    static std::atomic<bool> unsaved{false};
    auto* id = record.if_contains("machine_node_id");
    if (kc::json::is_empty(id)) {
        record["machine_node_id"] = new_uuid4();
        unsaved = true;
        id = record.if_contains("machine_node_id");
    }
    if (unsaved) {
        save_to(record, file);
        unsaved = false;
    }
    // A value of another type is used as found, in its JSON form.
    if (id->is_string()) return std::string(id->get_string());
    return kc::json::write(*id);
}

std::string machine_node_id(Record& record) { return machine_node_id(record, paths().CONFIG_PATH); }

}  // namespace kc::config
