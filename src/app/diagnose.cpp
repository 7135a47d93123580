#include "app/diagnose.h"

#include "base/config.h"
#include "base/policy.h"
#include "bridge/remote_control.h"
#include "build_settings.h"
#include "contracts/cloud.h"
#include "discovery/local_discovery.h"
#include "json/wire.h"
#include "net/connect.h"
#include "net/http_client.h"
#include "net/name_lookup.h"
#include "net/percent.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "scan/device_scan.h"
#include "session/token_store.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

namespace kc::app {

namespace asio = boost::asio;
namespace cloud = kc::contracts::cloud;
using namespace std::chrono_literals;

namespace {

// Limits: each network step, the store, and the runtime's discovery.
constexpr auto STEP_LIMIT = 5s;

struct Report {
    std::FILE* out;
    bool all_ok = true;
    void line(const char* check, bool ok, const std::string& detail) {
        if (!ok) all_ok = false;
        std::fprintf(out, "%-26s %s%s%s\n", check, ok ? "ok" : "ERRORE", detail.empty() ? "" : ": ",
                     detail.c_str());
        std::fflush(out);
    }
};

// Runs `task` on a context of its own for at most `limit`.
template <class T>
std::optional<T> run_for(asio::awaitable<T> task, std::chrono::milliseconds limit,
                         std::string& error) {
    asio::io_context io;
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const boost::system::system_error& ex) {
                // The error's own text, never where in a library it was raised.
                error = net::describe(ex.code());
            } catch (const std::exception& ex) {
                error = ex.what();
            }
            return;
        }
        result = std::move(value);
    });
    io.run_for(limit);
    if (!result && error.empty())
        error = "nessuna risposta entro " + std::to_string(limit.count() / 1000) + " s";
    return result;
}

std::string name_of(X509_NAME* n) {
    if (n == nullptr) return "?";
    char buf[512];
    X509_NAME_oneline(n, buf, sizeof buf);
    return buf;
}

// The certificate the server shows, taken without checking it: who it names and who signed
// it, so that a proxy that inspects TLS is recognised.
asio::awaitable<std::string> presented_certificate(net::Target target,
                                                   const net::ProxySettings* proxies) {
    net::Connection c =
        co_await net::open_transport(target, STEP_LIMIT, proxies, net::PlainVia::Tunnel);
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> s(c.plain->release_socket(), ctx);
    SSL_set_tlsext_host_name(s.native_handle(), target.host.c_str());
    boost::system::error_code ec;
    co_await s.async_handshake(asio::ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
    X509* cert = SSL_get1_peer_certificate(s.native_handle());
    if (cert == nullptr) co_return std::string("nessun certificato");
    std::string out = "soggetto " + name_of(X509_get_subject_name(cert)) + ", emittente " +
                      name_of(X509_get_issuer_name(cert));
    X509_free(cert);
    co_return out;
}

std::string remote_mode_words(bridge::RemoteMode m) {
    switch (m) {
        case bridge::RemoteMode::Allow:
            return "consentiti";
        case bridge::RemoteMode::Ask:
            return "su richiesta";
        case bridge::RemoteMode::Deny:
            return "solo monitoraggio";
    }
    return "solo monitoraggio";
}

std::string remote_source_words(bridge::ModeSource s) {
    switch (s) {
        case bridge::ModeSource::Policy:
            return "criterio dell'amministratore";
        case bridge::ModeSource::Setting:
            return "impostazione";
        case bridge::ModeSource::Default:
            return "predefinito";
    }
    return "predefinito";
}

}  // namespace

int run_diagnose(std::FILE* out, const std::filesystem::path& data_folder,
                 const std::filesystem::path& executable_dir) {
    Report r{out};
    std::fprintf(out, "Kestrune Connect: diagnosi di %s\n", config::utf8_text(data_folder).c_str());
    const auto paths = config::paths_in(data_folder);

    // The configuration: readable, an object, members known and of the right kind.
    config::Record record = config::defaults();
    {
        std::ifstream in(paths.CONFIG_PATH, std::ios::binary);
        if (!in) {
            r.line("configurazione", true, "config.json assente: valori predefiniti");
        } else {
            std::ostringstream text;
            text << in.rdbuf();
            auto parsed = kc::json::read_text(text.str());
            if (!parsed || !parsed->is_object()) {
                r.line("configurazione", false, "config.json non è un oggetto JSON leggibile");
            } else {
                static const std::set<std::string> known = {
                    "api_base", "scan_ports", "machine_node_id", "proxy", "remote_commands"};
                std::string problems;
                for (const auto& m : parsed->get_object()) {
                    const std::string key(m.key());
                    if (!known.count(key)) problems += " \"" + key + "\" sconosciuto;";
                    if ((key == "api_base" || key == "machine_node_id") && !m.value().is_string())
                        problems += " \"" + key + "\" non è un testo;";
                    if (key == "proxy" && !m.value().is_string() && !m.value().is_null())
                        problems += " \"proxy\" non è un testo;";
                    if (key == "scan_ports" && !m.value().is_array())
                        problems += " \"scan_ports\" non è una lista;";
                    record[key] = m.value();
                }
                if (!problems.empty()) problems.pop_back();
                r.line("configurazione", problems.empty(),
                       problems.empty() ? "" : problems.substr(1));
            }
        }
    }

    // What remote viewers may do here, and where that comes from.
    {
        const auto choice = bridge::choose_mode(
            policy::machine(bridge::REMOTE_COMMANDS_KEY, bridge::REMOTE_COMMANDS_POLICY)(),
            record.if_contains(bridge::REMOTE_COMMANDS_KEY));
        std::string detail =
            remote_mode_words(choice.mode) + " (" + remote_source_words(choice.source) + ")";
        if (!choice.problem.empty()) detail = choice.problem + ": " + detail;
        r.line("comandi remoti", choice.problem.empty(), detail);
    }

    // The data folder and the log take writes.
    {
        std::error_code ec;
        std::filesystem::create_directories(data_folder, ec);
        const auto probe = data_folder / ".kestrune-diagnose-probe";
        bool ok = false;
        {
            std::ofstream f(probe, std::ios::binary | std::ios::trunc);
            ok = f && (f << "x") && f.flush();
        }
        std::filesystem::remove(probe, ec);
        r.line("cartella dati scrivibile", ok, ok ? "" : config::utf8_text(data_folder));
        std::ofstream log(paths.LOG_PATH, std::ios::binary | std::ios::app);
        r.line("log scrivibile", static_cast<bool>(log),
               log ? "" : config::utf8_text(paths.LOG_PATH));
    }

    // The secret store answers (what it holds is never shown).
    {
        auto answer = std::make_shared<std::promise<std::string>>();
        auto f = answer->get_future();
        std::thread([answer, data_folder] {
            try {
                // Which store, and whether it answers: one that cannot be reached is an error.
                const auto check = session::platform_vault(data_folder)->check();
                answer->set_value((check.ok ? "" : "!") + check.text);
            } catch (const std::exception& e) {
                answer->set_value(std::string("!") + e.what());
            }
        }).detach();
        if (f.wait_for(STEP_LIMIT) != std::future_status::ready) {
            r.line("archivio segreti", false, "nessuna risposta entro 5 s");
        } else {
            const std::string said = f.get();
            r.line("archivio segreti", said.empty() || said[0] != '!',
                   said[0] == '!' ? said.substr(1) : said);
        }
    }

    // What an administrator fixed for the PC beats config.json, as in the agent.
    const policy::AdminSettings admin = policy::admin_settings();
    for (const auto& problem : admin.problems) r.line("criteri del PC", false, problem);

    // The service and the proxy, as the agent would choose them.
    const policy::Connection chosen = policy::connection(admin, record, DEFAULT_API_BASE);
    std::vector<std::string> proxy_problems;
    const auto proxies = net::ProxySettings::choose(chosen.proxy, config::env,
                                                    net::system_proxy_setting(), &proxy_problems);
    // The line names the check already: the summary without its own "Proxy: ".
    std::string proxy_detail = proxies.summary();
    if (proxy_detail.starts_with("Proxy: ")) proxy_detail.erase(0, 7);
    for (const auto& p : proxy_problems) proxy_detail += "; " + p;
    if (admin.proxy) proxy_detail += " (impostato dall'amministratore)";
    r.line("proxy", proxy_problems.empty(), proxy_detail);

    // The service: its name, a connection to it, TLS against the bundled roots, the release check.
    const std::string& api_base = chosen.api_base;
    if (admin.api_base)
        r.line("servizio cloud", true, api_base + " (impostato dall'amministratore)");
    std::optional<net::Target> target;
    try {
        target = net::parse_target(api_base);
    } catch (const std::exception& e) {
        r.line("indirizzo del servizio", false, e.what());
    }
    if (target) {
        const net::ProxyServer* via = proxies.for_target(*target);
        const std::string lookup_host = via ? via->host : target->host;
        {
            std::string error;
            auto found = run_for<std::string>(
                [](std::string host) -> asio::awaitable<std::string> {
                    // As every connection looks names up: a silent name server holds no exit.
                    auto found = co_await net::NameLookups::for_connections().resolve(host, 0);
                    std::string list;
                    for (const auto& e : found) {
                        if (!list.empty()) list += ", ";
                        list += e.address().to_string();
                    }
                    co_return list;
                }(lookup_host),
                STEP_LIMIT, error);
            r.line("risoluzione del nome", found.has_value(),
                   lookup_host + (found ? " → " + *found : ": " + error));
        }
        {
            std::string error;
            auto connected = run_for<bool>(
                [](net::Target t, const net::ProxySettings* p) -> asio::awaitable<bool> {
                    net::Connection c =
                        co_await net::open_transport(t, STEP_LIMIT, p, net::PlainVia::Tunnel);
                    c.close();
                    co_return true;
                }(*target, &proxies),
                STEP_LIMIT + 1s, error);
            r.line("connessione TCP", connected.has_value(),
                   target->host + ":" + target->port + (via ? " tramite il proxy" : "") +
                       (connected ? "" : ": " + error));
        }
        if (!target->secure) {
            r.line("TLS", true, "non usato (http)");
        } else {
            std::string tls_error;
            auto ctx = net::make_tls_context(net::bundled_ca_file(executable_dir), &tls_error);
            std::string error;
            auto done = run_for<bool>(
                [](net::Target t, std::shared_ptr<asio::ssl::context> c,
                   const net::ProxySettings* p) -> asio::awaitable<bool> {
                    net::Connection conn = co_await net::open_connection(t, c, STEP_LIMIT, p);
                    conn.close();
                    co_return true;
                }(*target, ctx, &proxies),
                STEP_LIMIT + 1s, error);
            if (done) {
                r.line("TLS", true, "certificato verificato");
            } else {
                // A server that let the handshake run out of time shows no certificate either:
                // asking again would only double the wait.
                const bool timed_out =
                    error == "timed out" || error.starts_with("nessuna risposta entro");
                std::string cert_error;
                std::optional<std::string> shown;
                if (!timed_out)
                    shown = run_for<std::string>(presented_certificate(*target, &proxies),
                                                 STEP_LIMIT + 1s, cert_error);
                std::string detail = error;
                if (!tls_error.empty()) detail += " (" + tls_error + ")";
                if (shown) detail += "; il server presenta: " + *shown;
                r.line("TLS", false, detail);
            }
        }
        {
            auto ctx = net::make_tls_context(net::bundled_ca_file(executable_dir));
            net::HttpClient http(ctx, std::make_shared<const net::ProxySettings>(proxies));
            net::HttpRequest req;
            req.url = net::with_query(
                api_base + std::string(cloud::LATEST_RELEASE_PATH),
                {{std::string(cloud::RELEASE_Q_PRODUCT), std::string(cloud::RELEASE_PRODUCT)}});
            req.timeout = STEP_LIMIT;
            req.max_body = 64 * 1024;
            try {
                const auto answer = http.request(req);
                auto parsed = kc::json::read_text(answer.body);
                std::string detail = "HTTP " + std::to_string(answer.status);
                if (answer.status == 404) detail += ": nessuna versione pubblicata";
                if (parsed && parsed->is_object())
                    if (const auto* v = parsed->get_object().if_contains("version"))
                        detail += ", versione " + (v->is_string() ? std::string(v->get_string())
                                                                  : kc::json::write(*v));
                r.line("controllo aggiornamenti", answer.status == 200 || answer.status == 404,
                       detail);
            } catch (const std::exception& e) {
                r.line("controllo aggiornamenti", false, e.what());
            }
        }
    }

    // The runtime on this PC: the ports it publishes or that are configured, and what answers.
    {
        const auto sources = discovery::Sources::system();
        std::vector<int> ports = discovery::configured_ports(record.if_contains("scan_ports"));
        const auto published =
            sources.registry_ports ? sources.registry_ports() : std::vector<int>{};
        std::string detail = "porte pubblicate:";
        for (int p : published) detail += " " + std::to_string(p);
        if (published.empty()) detail += " nessuna";
        detail += "; porte provate:";
        for (int p : ports) detail += " " + std::to_string(p);
        auto client = std::make_shared<net::HttpClient>(nullptr);
        std::string error;
        auto found = run_for<std::vector<discovery::LocalRuntime>>(
            discovery::discover(ports, client, sources), 8s, error);
        if (found && !found->empty()) {
            const auto& best = found->front();
            detail += "; runtime su " + best.host + ":" + std::to_string(best.port) +
                      (best.running ? " (in esecuzione)" : " (fermo)");
            r.line("runtime locale", true, detail);
        } else {
            r.line(
                "runtime locale", false,
                detail + "; nessun runtime risponde" + (error.empty() ? "" : " (" + error + ")"));
        }
    }

    // The subnet a LAN scan without one would look at.
    {
        const auto subnets = scan::_all_local_subnets(scan::AddressSources::system());
        std::string list;
        for (const auto& s : subnets) list += (list.empty() ? "" : ", ") + s;
        // With no address of its own beyond loopback the scan falls back to a fixed subnet:
        // not this PC's, and said so.
        if (subnets.size() == 1 && subnets.front() == scan::FALLBACK_SUBNET)
            list += " (ripiego: nessun indirizzo di rete di questo PC trovato)";
        r.line("sottorete predefinita", !subnets.empty(), list);
    }
    std::fprintf(
        out, "%s\n",
        r.all_ok ? "Tutti i controlli sono riusciti." : "Alcuni controlli non sono riusciti.");
    std::fflush(out);
    return r.all_ok ? 0 : 1;
}

}  // namespace kc::app
