// Keeps the refresh token across restarts in the platform's protected store: DPAPI-protected
// relay_token.dat on Windows, the Secret Service on Linux, nowhere elsewhere.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kc::session {

class TokenVault {
  public:
    virtual ~TokenVault() = default;
    // Stores the token; throws on failure.
    virtual void save_refresh_token(const std::string& token) = 0;
    // The stored token, or nothing; never fails.
    virtual std::optional<std::string> load_refresh_token() = 0;
    // Removes the stored token; never fails.
    virtual void clear_refresh_token() = 0;
};

// The vault of this platform for one data folder (the Windows file lives in it; the Secret
// Service entry is keyed by it).
std::unique_ptr<TokenVault> platform_vault(const std::filesystem::path& data_folder);

}  // namespace kc::session
