#include "update/updater.h"

#include "base/config.h"
#include "base/files.h"
#include "base/logging.h"
#include "base/scripts.h"
#include "base/version.h"
#include "build_settings.h"
#include "json/wire.h"
#include "update/updater_platform.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

namespace kc::update {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

const logging::Logger& log() { return logging::updater(); }

constexpr auto RELEASE_TIMEOUT = 10s;
// A release record is a few members; a longer answer is refused.
constexpr std::size_t RELEASE_MAX_BODY = 64 * 1024;
constexpr auto DOWNLOAD_TIMEOUT = 120s;

std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

void remove_all_quietly(const std::filesystem::path& p) {
    std::error_code ignored;
    std::filesystem::remove_all(p, ignored);
}

}  // namespace

std::vector<std::int64_t> _parse(std::string_view text) {
    std::string_view s = trim(text);
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    std::vector<std::int64_t> out;
    for (;;) {
        const auto dot = s.find('.');
        const std::string_view piece = s.substr(0, dot);
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || n < 0)
            return {0};
        out.push_back(n);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

std::vector<std::int64_t> _parse(const bj::value& version) {
    if (!version.is_string()) return {0};
    return _parse(std::string_view(version.get_string()));
}

bool is_newer(std::string_view offered, std::string_view installed) {
    return _parse(offered) > _parse(installed);  // lexicographic, a prefix being smaller
}

bool fits_file_name(std::string_view v) {
    if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    if (v.empty()) return false;
    bool digit_before = false;
    for (char c : v) {
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if (c == '.' && digit_before) {
            digit_before = false;
        } else {
            return false;
        }
    }
    return digit_before;
}

std::optional<std::string> windows_script(long pid, const std::filesystem::path& new_exe,
                                          const std::filesystem::path& exe) {
    const std::string p = std::to_string(pid);
    const std::string n = new_exe.string();
    const std::string e = exe.string();
    if (!scripts::batch_safe(n) || !scripts::batch_safe(e)) return std::nullopt;
    const std::string staged = e + ".update";  // as staged_beside(exe)
    // Cut by hand: the script is also made (and tested) where `\` is no separator.
    const auto cut = n.find_last_of("\\/");
    const std::string folder = cut == std::string::npos ? std::string(".") : n.substr(0, cut);
    if (!scripts::batch_safe(staged) || !scripts::batch_safe(folder)) return std::nullopt;
    // The agent has put the new program beside the old one, whole and on disk: the swap is one
    // rename on the same volume, so a power cut leaves either program, never half of one. The
    // last line leaves the batch first, so the script and then its folder can go.
    const std::string lines[] = {
        "@echo off",
        ":wait",
        "timeout /t 1 /nobreak >nul",
        "tasklist /FI \"PID eq " + p + "\" 2>nul | find \"" + p + "\" >nul && goto wait",
        "move /y \"" + staged + "\" \"" + e + "\" >nul || del \"" + staged + "\" >nul 2>&1",
        "start \"\" \"" + e + "\"",
        "del \"" + n + "\" >nul 2>&1",
        "(goto) 2>nul & del \"%~f0\" & rd \"" + folder + "\"",
    };
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

std::filesystem::path staged_beside(const std::filesystem::path& exe) {
    auto staged = exe;
    staged += ".update";
    return staged;
}

std::string posix_script(long pid, const std::filesystem::path& new_file,
                         const std::filesystem::path& exe, const std::filesystem::path& folder) {
    const std::string n = scripts::shell_quote(new_file.string());
    const std::string e = scripts::shell_quote(exe.string());
    // The new file is copied beside the executable, so the rename that puts it in place stays
    // on one file system and is atomic.
    const std::string staged = scripts::shell_quote(staged_beside(exe).string());
    std::string s;
    s += "#!/bin/sh\n";
    s += "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 1; done\n";
    s += "cp " + n + " " + staged + " && chmod \"$(stat -c %a " + e + ")\" " + staged +
         " && mv -f " + staged + " " + e + " || rm -f " + staged + "\n";
    // Started whichever way the swap went: where the folder is not the user's to write (a
    // system-wide install), the agent comes back on its current version instead of not at all.
    s += e + " </dev/null >/dev/null 2>&1 &\n";
    s += "rm -f " + n + " \"$0\"\n";
    s += "rmdir " + scripts::shell_quote(folder.string()) + " 2>/dev/null\n";
    return s;
}

std::string verify_ed25519(std::string_view data, std::string_view signature,
                           std::string_view public_key) {
    if (signature.size() != 64) return "firma di " + std::to_string(signature.size()) + " byte";
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr, EVP_PKEY_free);
    const std::string k(trim(public_key));
    if (k.find("-----BEGIN") != std::string::npos) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(k.data(), static_cast<int>(k.size())), BIO_free);
        key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    } else {
        unsigned char raw[64] = {};
        if (k.size() == 44) {
            const int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(k.data()),
                                          static_cast<int>(k.size()));
            // 44 characters with one '=' of padding decode to 33 bytes, the last one padding.
            if (n == 33 && k[43] == '=' && k[42] != '=')
                key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, 32));
        }
    }
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return "chiave pubblica non valida";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return "verifica non avviata";
    const int ok = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
        reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return ok == 1 ? "" : "firma non valida";
}

std::optional<std::string> signature_url(const std::string& download_url) {
    auto parsed = boost::urls::parse_uri(download_url);
    if (!parsed) return std::nullopt;
    boost::urls::url u(*parsed);
    if (u.path().empty() || u.path().back() == '/') return std::nullopt;  // no file to sign
    u.set_encoded_path(std::string(u.encoded_path()) + ".sig");
    return std::string(u.buffer());
}

Settings settings_for_this_process(RunMode mode) {
    Settings s;
    s.mode = mode;
    s.agent_version = std::string(version::VERSION);
    s.public_key = KC_UPDATE_PUBLIC_KEY;
    std::error_code ec;
    s.temp_root = std::filesystem::temp_directory_path(ec);
    s.exe = platform::running_executable();
    s.pid = platform::process_id();
    s.data_dir = config::paths().APP_DIR;
    return s;
}

namespace {

// Whether this process can put a new file beside its executable, as the swap will: tried by
// making and removing one (permissions alone do not tell: a read-only mount, an ACL, Program
// Files on Windows).
bool can_write_beside(const std::filesystem::path& exe) {
    const auto probe =
        exe.parent_path() / (".kestrune-update-probe-" + std::to_string(platform::process_id()));
    {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << "x";
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(probe, ignored);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::remove(probe, ec);
    return !ec;
}

using SysClock = std::chrono::system_clock;

// The version last handed to the update script and when, if the record says so.
std::optional<std::pair<std::string, SysClock::time_point>> last_attempt(
    const Settings& s, const char* file = ATTEMPT_FILE) {
    if (s.data_dir.empty()) return std::nullopt;
    std::ifstream in(s.data_dir / file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    const auto v = kc::json::read_text(text);
    const bj::object* o = v ? v->if_object() : nullptr;
    const bj::value* version = o ? o->if_contains("version") : nullptr;
    const bj::value* at = o ? o->if_contains("tried_at") : nullptr;
    if (!version || !version->is_string() || !at || !at->is_int64()) return std::nullopt;
    return std::pair{std::string(version->get_string()),
                     SysClock::time_point(std::chrono::seconds(at->get_int64()))};
}

void record_attempt(const Settings& s, const std::string& version,
                    const char* file = ATTEMPT_FILE) {
    if (s.data_dir.empty()) return;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(SysClock::now().time_since_epoch());
    try {
        files::replace_file(
            s.data_dir / file,
            kc::json::write(bj::object{{"version", version}, {"tried_at", now.count()}}));
    } catch (const std::exception& e) {
        log().warning("Tentativo di update non registrato: %s", e.what());
    }
}

}  // namespace

namespace {

// What the service offers, when it is newer than this agent: its version and download address.
std::optional<std::pair<std::string, std::string>> offered_release(const std::string& api_base,
                                                                   net::HttpClient& http,
                                                                   const Settings& s) {
    std::optional<bj::value> reply;
    try {
        net::HttpRequest req;
        req.url =
            net::with_query(api_base + "/api/system/releases/latest", {{"product", "connect"}});
        req.timeout = RELEASE_TIMEOUT;
        req.max_body = RELEASE_MAX_BODY;
        const net::HttpResponse res = http.request(std::move(req));  // any status: the body decides
        reply = kc::json::read_text(res.body);
        if (!reply) throw net::HttpError("risposta non JSON");
    } catch (const std::exception& e) {
        log().debug("Check update fallito: %s", e.what());
        return std::nullopt;
    }
    const bj::object* o = reply->if_object();
    const bj::value* product = o ? o->if_contains("product") : nullptr;
    if (product == nullptr || !product->is_string() || product->get_string() != "connect") {
        log().debug("Endpoint releases senza conferma product=connect — update saltato");
        return std::nullopt;
    }
    const bj::value* v = o->if_contains("version");
    const bj::value version = v ? *v : bj::value("0.0.0");
    if (!(_parse(version) > _parse(std::string_view(s.agent_version)))) return std::nullopt;
    const bj::value* url_v = o->if_contains("download_url");
    if (url_v == nullptr || !url_v->is_string() || url_v->get_string().empty()) return std::nullopt;
    if (!version.is_string()) return std::nullopt;  // (only text parses above 0)
    const std::string version_text(version.get_string());
    if (!fits_file_name(version_text)) return std::nullopt;
    return std::pair{version_text, std::string(url_v->get_string())};
}

}  // namespace

std::optional<std::string> report_newer_release(const std::string& api_base, net::HttpClient& http,
                                                const Settings& s, bool* told_now) {
    if (told_now) *told_now = false;
    if (s.mode != RunMode::Packaged) return std::nullopt;
    const auto offered = offered_release(api_base, http, s);
    if (!offered) return std::nullopt;
    const std::string& version = offered->first;
    // Once a day in the log, however often the agent starts.
    const auto last = last_attempt(s, NOTICE_FILE);
    if (!last || last->first != version || SysClock::now() - last->second >= RETRY_FAILED_AFTER ||
        SysClock::now() < last->second) {
        log().info(
            "Aggiornamento disponibile: v%s (installata: %s); l'installazione per tutti gli "
            "utenti si aggiorna dal pacchetto dell'amministratore",
            version, s.agent_version);
        record_attempt(s, version, NOTICE_FILE);
        if (told_now) *told_now = true;
    }
    return version;
}

bool check_and_update(const std::string& api_base, net::HttpClient& http, const Settings& s) {
    if (s.mode != RunMode::Packaged) return false;
    const auto offered = offered_release(api_base, http, s);
    if (!offered) return false;
    const std::string& version_text = offered->first;
    const std::string& url = offered->second;

    // This version was handed to the update script before and this process is still the older
    // one: that installation failed. Not tried again for a while, or every start would fetch it.
    if (const auto last = last_attempt(s); last && last->first == version_text &&
                                           SysClock::now() - last->second < RETRY_FAILED_AFTER &&
                                           SysClock::now() >= last->second) {
        log().warning(
            "Update %s non riprovato: la sua installazione non è riuscita meno di un "
            "giorno fa",
            version_text);
        return false;
    }
    // A swap that cannot succeed is not even downloaded: a folder this user cannot write (a
    // system-wide install) would otherwise restart the agent on the old version, forever.
    if (!can_write_beside(s.exe)) {
        log().warning(
            "Update %s non installabile: la cartella %s non è scrivibile da questo "
            "processo",
            version_text, config::utf8_text(s.exe.parent_path()));
        return false;
    }
    log().info("Nuova versione %s disponibile (installata: %s) — download…", version_text,
               s.agent_version);
    if (const std::string why = platform::cannot_verify(s); !why.empty()) {
        // A download that could never be trusted is not even fetched.
        log().warning("Update %s non installato: %s", version_text, why);
        return false;
    }
    std::optional<std::filesystem::path> folder;
    try {
        folder = scripts::make_private_dir(s.temp_root, "kestrune-update-");
    } catch (const std::exception& e) {
        log().warning("Download update fallito: %s", e.what());
        return false;
    }
    const auto file = *folder / platform::download_name(version_text);
    // Refused for the day like a failed installation: every start would otherwise download the
    // release only to throw it away.
    if (const std::string why = platform::script_blocker(file, s); !why.empty()) {
        log().warning("Update %s non installabile: %s", version_text, why);
        record_attempt(s, version_text);
        remove_all_quietly(*folder);
        return false;
    }
    try {
        http.download(url, file, DOWNLOAD_TIMEOUT);  // a failed download leaves no file
    } catch (const std::exception& e) {
        log().warning("Download update fallito: %s", e.what());
        remove_all_quietly(*folder);
        return false;
    }
    bool lasting = false;
    if (const std::string why = platform::verify_download(http, url, file, s, lasting);
        !why.empty()) {
        log().warning("Update scartato, %s eliminato: %s", file.string(), why);
        // A check that cannot pass today (no revocation lists) is not downloaded again until
        // tomorrow; after a bad download the next one may be good.
        if (lasting) record_attempt(s, version_text);
        remove_all_quietly(*folder);
        return false;
    }
    std::string error;
    if (!platform::stage(file, s, error)) {
        log().warning("Update non avviato: %s", error);
        remove_all_quietly(*folder);
        return false;
    }
    const auto script = platform::write_script(*folder, file, s, error);
    if (script) record_attempt(s, version_text);
    if (script) {
        try {
            if (s.start_script)
                s.start_script(*script);
            else
                scripts::start_detached(*script);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (!script || !error.empty()) {
        log().warning("Update non avviato: %s", error);
        remove_all_quietly(*folder);
        return false;
    }
    log().info("Update avviato: il processo si riavvia sulla versione %s", version_text);
    return true;
}

}  // namespace kc::update
