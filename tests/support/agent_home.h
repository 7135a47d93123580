// A home folder for a whole-agent test: the data folder with a config.json that points the
// agent at the stand-ins, and a stored session in the vault, so the agent signs itself in.
#pragma once

#include "session/token_store.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <memory>
#include <string>

namespace kc::test {

struct AgentHome {
    AgentHome(const std::string& api_base, unsigned short runtime_port,
              const std::string& refresh_token)
        : folder(home.path() / "KestruneConnect") {
        std::filesystem::create_directories(folder);
        write_file(folder / "config.json", R"({"api_base": ")" + api_base +
                                               R"(", "scan_ports": [)" +
                                               std::to_string(runtime_port) + "]}");
        vault = kc::session::platform_vault(folder);
        vault->save_refresh_token(refresh_token);
    }
    ~AgentHome() { vault->clear_refresh_token(); }
    AgentHome(const AgentHome&) = delete;
    AgentHome& operator=(const AgentHome&) = delete;

    TempDir home;
    std::filesystem::path folder;
    std::unique_ptr<kc::session::TokenVault> vault;
};

}  // namespace kc::test
