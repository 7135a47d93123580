// The start-up self-update: asks the service for the latest release, downloads a newer one,
// verifies its signature, and starts a script that replaces the running executable once this
// process has ended.
#pragma once

#include "base/run_mode.h"
#include "net/http_client.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kc::update {

// Version order: the integers between the dots after any leading "v"; {0} for anything else.
std::vector<std::int64_t> _parse(const boost::json::value& version);
std::vector<std::int64_t> _parse(std::string_view version);
bool is_newer(std::string_view offered, std::string_view installed);

// Whether a version text may go into a file name: an optional "v", then digit groups joined by
// single dots, nothing else.
bool fits_file_name(std::string_view version);

struct Settings {
    RunMode mode = RunMode::Development;
    std::string agent_version;
    // The release signing key (base64 of the 32-byte Ed25519 key, or PEM); empty: nothing is
    // ever installed.
    std::string public_key;
    std::filesystem::path temp_root;  // the platform's folder for temporary files
    std::filesystem::path exe;        // the running executable
    long pid = 0;
    // Where the version last handed to the update script is recorded, so a version whose
    // installation failed is not downloaded again at every start; empty: nothing recorded.
    std::filesystem::path data_dir;
    // Starts the script without waiting for it, throwing on failure. Empty: the platform's own
    // detached start.
    std::function<void(const std::filesystem::path& script)> start_script;
};

// The settings of this process: its run mode, version, build-time key, executable and pid.
Settings settings_for_this_process(RunMode mode);

// The record of the last installation tried, in the data folder.
inline constexpr const char* ATTEMPT_FILE = "update_attempt.json";
// A version whose installation failed is offered again only after this long.
inline constexpr std::chrono::hours RETRY_FAILED_AFTER{24};

// When the last daily notice of an offered release was given (per-machine installs).
inline constexpr const char* NOTICE_FILE = "update_notice.json";

// For an install IT updates (per machine): the newer release the service offers, if any, said
// once a day in the log (`told_now` true that time); nothing is downloaded.
std::optional<std::string> report_newer_release(const std::string& api_base, net::HttpClient& http,
                                                const Settings& s, bool* told_now = nullptr);

// True when an update has been started and the caller must end the process at once.
bool check_and_update(const std::string& api_base, net::HttpClient& http, const Settings& s);

// Where the new program waits beside the executable for the swap's rename.
std::filesystem::path staged_beside(const std::filesystem::path& exe);
// The Windows update script, CR LF line ends: waits for the pid to end, renames the staged
// program over the executable, starts it (the old one when the rename failed), removes the
// download, itself and its folder (the download's). Nothing when a path cannot stand in a .bat
// (outside ASCII, or with a `%`).
std::optional<std::string> windows_script(long pid, const std::filesystem::path& new_exe,
                                          const std::filesystem::path& exe);
// The POSIX update script: waits for the pid to end, puts the new file beside the executable
// with the executable's mode and renames it over, starts the executable (the old one when the
// swap failed), removes the download and itself.
std::string posix_script(long pid, const std::filesystem::path& new_file,
                         const std::filesystem::path& exe, const std::filesystem::path& folder);

// Where the detached signature of a download lies: ".sig" after the address's path, its query
// (a signed link's token, say) kept; nothing when the address is not one.
std::optional<std::string> signature_url(const std::string& download_url);

// Ed25519 check of `data` against a 64-byte detached signature; "" when it holds, else why not.
std::string verify_ed25519(std::string_view data, std::string_view signature,
                           std::string_view public_key);

}  // namespace kc::update
