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
        {"relay",
         bj::object{
             {"up", s.relay_up},
             {"since", s.relay_since ? bj::value(utc_text(*s.relay_since)) : bj::value(nullptr)},
             {"last_failure", s.last_relay_failure.empty() ? bj::value(nullptr)
                                                           : bj::value(s.last_relay_failure)}}},
        {"runtime", bj::object{{"linked", s.runtime_linked},
                               {"version", or_null(s.runtime_version)},
                               {"project", or_null(s.project)}}},
        {"devices_reachable",
         s.devices_reachable ? bj::value(*s.devices_reachable) : bj::value(nullptr)},
        {"devices_total", s.devices_total ? bj::value(*s.devices_total) : bj::value(nullptr)},
    };
    if (!s.signed_in && !s.signed_out_reason.empty())
        record["signed_out_reason"] = s.signed_out_reason;
    if (s.ui_seen) record["ui_seen"] = utc_text(*s.ui_seen);
    if (s.update_available) record["update_available"] = *s.update_available;
    if (const auto& rc = s.remote_commands) {
        record["remote_commands"] = bj::object{
            {"mode", rc->mode},
            {"in_force", rc->in_force},
            {"source", rc->source},
            {"problem", rc->problem.empty() ? bj::value(nullptr) : bj::value(rc->problem)},
            {"grant_until",
             rc->grant_until ? bj::value(utc_text(*rc->grant_until)) : bj::value(nullptr)}};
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
    if (const auto g = text(rc, "grant_until"); !g.empty())
        t += "; controllo consentito fino al " + g;
    return t;
}

}  // namespace

StatusFile::StatusFile(std::filesystem::path dir, std::chrono::seconds refresh)
    : _file(std::move(dir) / STATUS_FILE), _refresh(refresh) {}

bool StatusFile::due(const AgentStatus& s) const {
    return kc::json::write(status_record(s)) != _last ||
           std::chrono::steady_clock::now() - _written >= _refresh;
}

bool StatusFile::update(const AgentStatus& s) {
    bj::object record = status_record(s);
    const std::string compared = kc::json::write(record);
    const auto now = std::chrono::steady_clock::now();
    if (compared == _last && now - _written < _refresh) return false;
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
    _written = now;
    return true;
}

void StatusFile::remove() {
    std::error_code ec;
    std::filesystem::remove(_file, ec);
    _last.clear();
}

std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS then "Z", or ".mmmZ".
    auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
        t[16] != ':' || t.back() != 'Z')
        return std::nullopt;
    const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
               se = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !se || *mo < 1 || *mo > 12 || *d < 1 || *d > 31)
        return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(*y),
                                          std::chrono::month(static_cast<unsigned>(*mo)),
                                          std::chrono::day(static_cast<unsigned>(*d))};
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
           std::chrono::seconds(*se);
}

StatusAnswer status_answer(const std::filesystem::path& dir, bool json,
                           const std::function<bool(std::int64_t)>& is_agent,
                           std::chrono::system_clock::time_point now) {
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
    // The running agent rewrites its record every few seconds from its bridge loop: an old one
    // is an agent that hangs (stopped, or its loop stuck), whatever the record says.
    const auto updated = parse_utc(text(*rec, "updated"));
    const bool responding = updated && now - *updated <= STALE_AFTER;
    a.code = all_up && responding ? STATUS_ALL_UP : STATUS_DEGRADED;
    if (json) {
        bj::object out = *rec;
        out["running"] = true;
        out["responding"] = responding;
        a.text = kc::json::write(out);
        return a;
    }
    std::string t = "Kestrune Connect " + text(*rec, "version") + " in esecuzione (processo " +
                    text(*rec, "pid") + ")\n";
    if (!responding)
        t += "ATTENZIONE: l'agente non risponde (ultimo aggiornamento " + text(*rec, "updated") +
             "): quanto segue può non essere più vero\n";
    if (flag(*rec, "signed_in")) {
        t += "Accesso: " + text(*rec, "email") + "\n";
    } else {
        t += "Accesso: nessun utente collegato";
        if (const auto why = text(*rec, "signed_out_reason"); !why.empty()) t += " (" + why + ")";
        t += "\n";
    }
    if (flag(relay, "up")) {
        t += "Relay cloud: collegato dal " + text(relay, "since") + "\n";
    } else {
        t += "Relay cloud: non collegato";
        if (const auto why = text(relay, "last_failure"); !why.empty()) t += " (" + why + ")";
        t += "\n";
    }
    if (!flag(*rec, "signed_in")) {
        // No node runs while nobody is signed in: the runtime is not looked for at all.
        t += "Runtime locale: non cercato (nessun utente collegato, nessun nodo attivo)\n";
    } else if (flag(runtime, "linked")) {
        t += "Runtime locale: collegato";
        if (const auto v = text(runtime, "version"); !v.empty()) t += ", versione " + v;
        if (const auto p = text(runtime, "project"); !p.empty()) t += ", progetto " + p;
        t += "\n";
    } else {
        t += "Runtime locale: non collegato\n";
    }
    if (const auto d = text(*rec, "devices_reachable"); !d.empty()) {
        t += "Dispositivi raggiungibili: " + d;
        if (const auto n = text(*rec, "devices_total"); !n.empty()) t += " di " + n;
        t += "\n";
    }
    if (const auto* rc = rec->if_contains("remote_commands"); rc && rc->is_object())
        t += remote_commands_line(rc->get_object()) + "\n";
    if (const auto u = text(*rec, "update_available"); !u.empty())
        t += "Aggiornamento disponibile: v" + u + " (lo installa l'amministratore)\n";
    t += "Aggiornato: " + text(*rec, "updated") + " (UTC)";
    a.text = std::move(t);
    return a;
}

}  // namespace kc::desktop
