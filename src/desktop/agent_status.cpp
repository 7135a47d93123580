#include "desktop/agent_status.h"

#include "base/config.h"
#include "base/files.h"
#include "base/journal.h"
#include "base/logging.h"
#include "json/wire.h"

#include <boost/json/value.hpp>

#include <fstream>
#include <sstream>

namespace kc::desktop {

namespace bj = boost::json;

namespace {

std::string utc_text(std::chrono::system_clock::time_point t) {
    return logging::utc_text(t, false);
}

template <class T>
bj::value or_null(const std::optional<T>& v) {
    return v ? bj::value(*v) : bj::value(nullptr);
}

bool flag(const bj::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_bool() && v->get_bool();
}

std::string text(const bj::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v || v->is_null()) return {};
    return v->is_string() ? std::string(v->get_string()) : kc::json::write(*v);
}

}  // namespace

bj::object status_record(const AgentStatus& s) {
    bj::object record{
        {"version", s.version},
        {"pid", s.pid},
        {"signed_in", s.signed_in},
        {"email", or_null(s.email)},
        {"relay", bj::object{{"up", s.relay_up},
                             {"since", s.relay_since ? bj::value(utc_text(*s.relay_since))
                                                     : bj::value(nullptr)},
                             {"last_failure", s.last_relay_failure.empty()
                                                  ? bj::value(nullptr)
                                                  : bj::value(s.last_relay_failure)}}},
        {"runtime", bj::object{{"linked", s.runtime_linked},
                               {"version", or_null(s.runtime_version)},
                               {"project", or_null(s.project)}}},
        {"devices_reachable", s.devices_reachable ? bj::value(*s.devices_reachable)
                                                  : bj::value(nullptr)},
    };
    if (const auto& rc = s.remote_commands) {
        record["remote_commands"] = bj::object{
            {"mode", rc->mode},
            {"in_force", rc->in_force},
            {"source", rc->source},
            {"problem", rc->problem.empty() ? bj::value(nullptr) : bj::value(rc->problem)},
            {"grant_until", rc->grant_until ? bj::value(utc_text(*rc->grant_until))
                                            : bj::value(nullptr)}};
    }
    return record;
}

namespace {

// "Comandi remoti: su richiesta (impostazione); controllo consentito fino al …".
std::string remote_commands_line(const bj::object& rc) {
    auto words = [](const std::string& mode) -> std::string {
        if (mode == "allow") return "consentiti";
        if (mode == "ask") return "su richiesta";
        if (mode == "deny") return "solo monitoraggio";
        return mode;
    };
    const std::string source = text(rc, "source");
    std::string t = "Comandi remoti: " + words(text(rc, "mode")) + " (" +
                    (source == "policy"    ? "criterio dell'amministratore"
                     : source == "setting" ? "impostazione"
                                           : "predefinito") +
                    ")";
    if (const auto in_force = text(rc, "in_force"); in_force != text(rc, "mode"))
        t += ", in vigore: " + words(in_force) + " (nessuno schermo per chiedere)";
    if (const auto p = text(rc, "problem"); !p.empty()) t += ", " + p;
    if (const auto g = text(rc, "grant_until"); !g.empty()) t += "; controllo consentito fino al " + g;
    return t;
}

}  // namespace

StatusFile::StatusFile(std::filesystem::path dir) : _file(std::move(dir) / STATUS_FILE) {}

bool StatusFile::update(const AgentStatus& s) {
    bj::object record = status_record(s);
    const std::string compared = kc::json::write(record);
    if (compared == _last) return false;
    record["updated"] = utc_text(std::chrono::system_clock::now());
    try {
        files::replace_file(_file, kc::json::write_indented(record) + "\n");
    } catch (const std::exception& e) {
        if (!_warned)
            logging::connect().warning("Stato dell'agente non scrivibile (%s): %s",
                                       config::utf8_text(_file), std::string(e.what()));
        _warned = true;
        return false;
    }
    _warned = false;
    _last = compared;
    return true;
}

void StatusFile::remove() {
    std::error_code ec;
    std::filesystem::remove(_file, ec);
    _last.clear();
}

StatusAnswer status_answer(const std::filesystem::path& dir, bool json,
                           const std::function<bool(std::int64_t)>& is_agent) {
    StatusAnswer a;
    std::ifstream in(dir / STATUS_FILE, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    auto parsed = in ? kc::json::read_text(content.str()) : std::nullopt;
    const bj::object* rec = parsed && parsed->is_object() ? &parsed->get_object() : nullptr;
    const auto* pid = rec ? rec->if_contains("pid") : nullptr;
    const bool running = pid && pid->is_int64() && is_agent(pid->get_int64());
    if (!running) {
        a.code = STATUS_NOT_RUNNING;
        a.text = json ? R"({"running": false})"
                      : "Kestrune Connect non è in esecuzione per " + config::utf8_text(dir);
        return a;
    }
    const bj::object relay = rec->if_contains("relay") && rec->at("relay").is_object()
                                 ? rec->at("relay").get_object()
                                 : bj::object{};
    const bj::object runtime = rec->if_contains("runtime") && rec->at("runtime").is_object()
                                   ? rec->at("runtime").get_object()
                                   : bj::object{};
    const bool all_up = flag(*rec, "signed_in") && flag(relay, "up") && flag(runtime, "linked");
    a.code = all_up ? STATUS_ALL_UP : STATUS_DEGRADED;
    if (json) {
        bj::object out = *rec;
        out["running"] = true;
        a.text = kc::json::write(out);
        return a;
    }
    std::string t = "Kestrune Connect " + text(*rec, "version") + " in esecuzione (processo " +
                    text(*rec, "pid") + ")\n";
    t += flag(*rec, "signed_in") ? "Accesso: " + text(*rec, "email") + "\n"
                                 : std::string("Accesso: nessun utente collegato\n");
    if (flag(relay, "up")) {
        t += "Relay cloud: collegato dal " + text(relay, "since") + "\n";
    } else {
        t += "Relay cloud: non collegato";
        if (const auto why = text(relay, "last_failure"); !why.empty()) t += " (" + why + ")";
        t += "\n";
    }
    if (flag(runtime, "linked")) {
        t += "Runtime locale: collegato";
        if (const auto v = text(runtime, "version"); !v.empty()) t += ", versione " + v;
        if (const auto p = text(runtime, "project"); !p.empty()) t += ", progetto " + p;
        t += "\n";
    } else {
        t += "Runtime locale: non collegato\n";
    }
    if (const auto d = text(*rec, "devices_reachable"); !d.empty())
        t += "Dispositivi raggiungibili: " + d + "\n";
    if (const auto* rc = rec->if_contains("remote_commands"); rc && rc->is_object())
        t += remote_commands_line(rc->get_object()) + "\n";
    t += "Aggiornato: " + text(*rec, "updated");
    a.text = std::move(t);
    return a;
}

}  // namespace kc::desktop
