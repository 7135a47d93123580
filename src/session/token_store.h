// Keeps the refresh token across restarts in the platform's protected store: DPAPI-protected
// relay_token.dat on Windows; on Linux the Secret Service of the desktop session, and where none
// answers (a system service, a box with no desktop) a file of the data folder only its user can
// read; nowhere elsewhere.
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

    // A look at the store for a diagnosis: whether it answers, and in words which store it is
    // and what it holds (never the token) or why it fails.
    struct Check {
        bool ok = true;
        std::string text;
    };
    virtual Check check() {
        return {true,
                load_refresh_token() ? "sessione salvata presente" : "nessuna sessione salvata"};
    }
};

// The file of a data folder that keeps the token where no desktop store answers.
inline constexpr const char* TOKEN_FILE = "refresh_token";

#if !defined(_WIN32)
// The token in `data_folder`/TOKEN_FILE: mode 0600 in a folder made 0700, replaced whole.
std::unique_ptr<TokenVault> file_vault(const std::filesystem::path& data_folder);
#endif

// The vault of this platform for one data folder (the Windows file lives in it; the Secret
// Service entry is keyed by it).
std::unique_ptr<TokenVault> platform_vault(const std::filesystem::path& data_folder);

}  // namespace kc::session
