// An in-memory vault that can be told to fail its saves.
#pragma once

#include "session/token_store.h"

#include <mutex>
#include <stdexcept>

namespace kc::test {

class FakeVault : public kc::session::TokenVault {
  public:
    void save_refresh_token(const std::string& token) override {
        std::lock_guard l(mu);
        if (fail_save) throw std::runtime_error("archivio non scrivibile");
        stored = token;
        ++saves;
    }
    std::optional<std::string> load_refresh_token() override {
        std::lock_guard l(mu);
        return stored;
    }
    void clear_refresh_token() override {
        std::lock_guard l(mu);
        stored.reset();
        ++clears;
    }
    std::optional<std::string> get() {
        std::lock_guard l(mu);
        return stored;
    }

    std::mutex mu;
    std::optional<std::string> stored;
    bool fail_save = false;
    int saves = 0;
    int clears = 0;
};

}  // namespace kc::test
