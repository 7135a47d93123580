// The token in a file of the data folder, for a system without a desktop store. The boundary is
// the user the agent runs as (a service's own user): the file and its folder are that user's
// alone, written whole, never logged.
#include "session/token_store.h"

#include "base/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kc::session {
namespace {

// A token is a line of text; a larger file is not one of ours.
constexpr std::size_t MAX_TOKEN_FILE = 16 * 1024;

class FileVault final : public TokenVault {
  public:
    explicit FileVault(const std::filesystem::path& folder)
        : _folder(folder), _file(folder / TOKEN_FILE) {}

    void save_refresh_token(const std::string& token) override {
        std::error_code ec;
        std::filesystem::create_directories(_folder, ec);
        if (::chmod(_folder.c_str(), 0700) != 0)
            throw std::runtime_error(_folder.string() + ": " + std::strerror(errno));
        files::replace_file(_file, token, true);
    }

    std::optional<std::string> load_refresh_token() override {
        std::string token;
        if (read(token) != Read::Found) return std::nullopt;
        return token;
    }

    void clear_refresh_token() override {
        std::error_code ignored;
        std::filesystem::remove(_file, ignored);
    }

    Check check() override {
        std::string token;
        const std::string where = "file " + _file.string();
        switch (read(token)) {
            case Read::Found:
                return {true, where + ": sessione salvata presente"};
            case Read::Absent:
                return {true, where + ": nessuna sessione salvata"};
            case Read::Unreadable:
                return {false, where + ": " + _error};
        }
        return {false, where};
    }

  private:
    enum class Read { Found, Absent, Unreadable };
    Read read(std::string& token) {
        struct stat st {};
        if (::stat(_file.c_str(), &st) != 0) {
            if (errno == ENOENT) return Read::Absent;
            _error = std::strerror(errno);
            return Read::Unreadable;
        }
        if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > MAX_TOKEN_FILE) {
            _error = "non è un file di sessione";
            return Read::Unreadable;
        }
        std::ifstream in(_file, std::ios::binary);
        if (!in) {
            _error = std::strerror(errno);
            return Read::Unreadable;
        }
        token.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
        return token.empty() ? Read::Absent : Read::Found;
    }

    std::filesystem::path _folder;
    std::filesystem::path _file;
    std::string _error;
};

}  // namespace

std::unique_ptr<TokenVault> file_vault(const std::filesystem::path& data_folder) {
    return std::make_unique<FileVault>(data_folder);
}

}  // namespace kc::session
