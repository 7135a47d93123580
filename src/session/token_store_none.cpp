#include "session/token_store.h"

namespace kc::session {
namespace {

// No protected store on this system: the token lasts only while the process holds it.
class NoVault final : public TokenVault {
  public:
    void save_refresh_token(const std::string&) override {}
    std::optional<std::string> load_refresh_token() override { return std::nullopt; }
    void clear_refresh_token() override {}
};

}  // namespace

std::unique_ptr<TokenVault> platform_vault(const std::filesystem::path&) {
    return std::make_unique<NoVault>();
}

}  // namespace kc::session
