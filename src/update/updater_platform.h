// What the self-update does differently on each system.
#pragma once

#include "net/http_client.h"
#include "update/updater.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kc::update::platform {

// The download's file name for a version that fits a file name.
std::string download_name(const std::string& version);
// Why no download could be verified here at all (no key in this build, an unsigned running
// executable); "" when one can be.
std::string cannot_verify(const Settings& s);
// The downloaded file's signature; "" when it holds, else why not. `url` is the address the
// download was asked from. `lasting` is set when the refusal will hold all day whatever is
// downloaded (revocation lists out of reach): the release is then not tried again that day.
std::string verify_download(net::HttpClient& http, const std::string& url,
                            const std::filesystem::path& file, const Settings& s, bool& lasting);
// What keeps the swap from being made at all with these paths ("" when nothing): checked before
// the download, which would otherwise be fetched and thrown away at every start.
std::string script_blocker(const std::filesystem::path& new_file, const Settings& s);
// Puts the verified download where the script's swap takes it from; false (and `error`) when it
// could not.
bool stage(const std::filesystem::path& new_file, const Settings& s, std::string& error);
// Writes the script for this system into `folder`; its path, or nothing (and `error`).
std::optional<std::filesystem::path> write_script(const std::filesystem::path& folder,
                                                  const std::filesystem::path& new_file,
                                                  const Settings& s, std::string& error);
std::filesystem::path running_executable();
long process_id();

}  // namespace kc::update::platform
