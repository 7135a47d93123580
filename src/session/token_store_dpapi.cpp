#include "session/token_store.h"

#include "base/files.h"

#include <windows.h>
#include <dpapi.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kc::session {
namespace {

std::string _blob_to_bytes(DATA_BLOB& blob) {
    std::string out(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    LocalFree(blob.pbData);
    return out;
}

std::string _protect(const std::string& bytes) {
    std::vector<BYTE> copy(bytes.begin(), bytes.end());
    DATA_BLOB in{static_cast<DWORD>(copy.size()), copy.data()};
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out))
        throw std::runtime_error("CryptProtectData fallita");
    return _blob_to_bytes(out);
}

std::string _unprotect(const std::string& bytes) {
    std::vector<BYTE> copy(bytes.begin(), bytes.end());
    DATA_BLOB in{static_cast<DWORD>(copy.size()), copy.data()};
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out))
        throw std::runtime_error("CryptUnprotectData fallita");
    return _blob_to_bytes(out);
}

bool valid_utf8(const std::string& s) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                               nullptr, 0) > 0 ||
           s.empty();
}

class DpapiVault final : public TokenVault {
  public:
    explicit DpapiVault(const std::filesystem::path& folder) : _file(folder / "relay_token.dat") {}

    void save_refresh_token(const std::string& token) override {
        // Never half a blob: an interrupted write keeps the previous sign-in readable.
        files::replace_file(_file, _protect(token));
    }

    std::optional<std::string> load_refresh_token() override {
        try {
            std::ifstream in(_file, std::ios::binary);
            if (!in) return std::nullopt;
            std::string blob((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            std::string token = _unprotect(blob);
            if (!valid_utf8(token)) return std::nullopt;
            return token;
        } catch (...) {
            return std::nullopt;
        }
    }

    void clear_refresh_token() override {
        std::error_code ignored;
        std::filesystem::remove(_file, ignored);
    }

    Check check() override {
        std::error_code ec;
        if (!std::filesystem::exists(_file, ec)) return {true, "DPAPI: nessuna sessione salvata"};
        if (load_refresh_token()) return {true, "DPAPI: sessione salvata presente"};
        // There but not readable by this user's keys (another user's, another PC's, damaged).
        return {false, "DPAPI: relay_token.dat non decifrabile da questo utente"};
    }

  private:
    std::filesystem::path _file;
};

}  // namespace

std::unique_ptr<TokenVault> platform_vault(const std::filesystem::path& data_folder) {
    return std::make_unique<DpapiVault>(data_folder);
}

}  // namespace kc::session
