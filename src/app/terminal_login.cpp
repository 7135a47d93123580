#include "app/terminal_login.h"

#include "base/assets.h"
#include "base/config.h"
#include "base/policy.h"
#include "build_settings.h"
#include "net/http_client.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "session/auth_client.h"
#include "session/token_store.h"

#include <iostream>

#if !defined(_WIN32)
#include <termios.h>
#include <unistd.h>
#endif

namespace kc::app {

namespace {

std::string trimmed(std::string s) {
    const auto ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The service and the way to it, chosen as the agent chooses them at start.
std::shared_ptr<session::AuthState> signing_in(const std::filesystem::path& data_folder,
                                               std::FILE* out) {
    const config::Record record = config::load();
    const policy::Connection chosen =
        policy::connection(policy::admin_settings(), record, DEFAULT_API_BASE);
    auto proxy = std::make_shared<const net::ProxySettings>(net::ProxySettings::choose(
        chosen.proxy, config::env, net::system_proxy_setting(), nullptr));
    std::string tls_error;
    auto http = std::make_shared<net::HttpClient>(
        net::make_tls_context(net::bundled_ca_file(assets::executable_dir()), &tls_error), proxy);
    if (!tls_error.empty())
        std::fprintf(out, "Certificati radice non caricati: %s\n", tls_error.c_str());
    return std::make_shared<session::AuthState>(
        chosen.api_base, http,
        std::shared_ptr<session::TokenVault>(session::platform_vault(data_folder)));
}

}  // namespace

ReadLine terminal_reader(std::FILE* out) {
    return [out](const char* prompt, bool hidden) -> std::optional<std::string> {
#if defined(_WIN32)
        (void)hidden;  // a Windows agent signs in through its window
#else
        // Echo goes off before the prompt shows, and nothing typed is thrown away: a password
        // typed ahead is neither shown nor lost.
        termios saved{};
        const bool tty = hidden && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
        if (tty) {
            termios quiet = saved;
            quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
            quiet.c_lflag |= ECHONL;  // the Enter still moves to the next line
            ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        }
#endif
        std::fprintf(out, "%s", prompt);
        std::fflush(out);
        std::string line;
        const bool got = static_cast<bool>(std::getline(std::cin, line));
#if !defined(_WIN32)
        if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
#endif
        if (!got) return std::nullopt;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    };
}

int run_terminal_login(const std::filesystem::path& data_folder, const ReadLine& read,
                       std::FILE* out) {
    const auto email = read("Email: ", false);
    const auto password = email ? read("Password: ", true) : std::nullopt;
    if (!email || !password || trimmed(*email).empty() || password->empty()) {
        std::fprintf(out, "Inserisci email e password\n");
        return 1;
    }
    auto auth = signing_in(data_folder, out);
    try {
        try {
            auth->login(trimmed(*email), *password);
        } catch (const session::MfaRequired& mfa) {
            std::fprintf(out,
                         "%s\nInserisci il codice a 6 cifre dell'app (o un codice di recupero)\n",
                         mfa.what());
            const auto code = read("Codice: ", false);
            if (!code || trimmed(*code).empty()) {
                std::fprintf(out, "Inserisci il codice di verifica\n");
                return 1;
            }
            auth->login_mfa(mfa.mfa_token, trimmed(*code));
        }
    } catch (const session::AuthError& e) {
        // The reason only: never what was typed.
        std::fprintf(out, "Accesso rifiutato: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(out, "Accesso non riuscito: %s\n", e.what());
        return 1;
    }
    if (const auto failure = auth->wait_for_store()) {
        std::fprintf(out, "Accesso eseguito, ma impossibile salvare la sessione: %s\n",
                     failure->c_str());
        return 1;
    }
    std::fprintf(out, "Accesso eseguito: %s (sessione salvata per %s)\n",
                 auth->email().value_or("").c_str(), config::utf8_text(data_folder).c_str());
    return 0;
}

int run_terminal_logout(const std::filesystem::path& data_folder, std::FILE* out) {
    session::platform_vault(data_folder)->clear_refresh_token();
    std::fprintf(out, "Sessione dimenticata per %s\n", config::utf8_text(data_folder).c_str());
    return 0;
}

}  // namespace kc::app
