#include "standins/plant.h"

#include "contracts/runtime.h"
#include "json/wire.h"

#include <boost/json.hpp>

#include <cmath>

namespace kc::standins {

namespace bj = boost::json;
namespace rt = kc::contracts::runtime;

namespace {

// To `per_unit` steps (100: hundredths); dividing by a whole number keeps the shortest form
// short (4.35, not 4.3500000000000005).
double round_to(double v, double per_unit) { return std::round(v * per_unit) / per_unit; }

// A written tag may hold anything a viewer sent: read numbers defensively.
double number_or(const bj::object& o, std::string_view key, double fallback) {
    const auto* v = o.if_contains(key);
    return v && v->is_number() ? v->to_number<double>() : fallback;
}

}  // namespace

Plant::Plant(RuntimeStandIn& runtime, std::chrono::milliseconds period)
    : _runtime(runtime), _period(period) {
    _tags = bj::object{
        {"Linea1.Temperatura", 21.5}, {"Linea1.Pressione", 4.2},  {"Linea1.Velocita", 1450},
        {"Linea1.Contatore", 0},      {"Linea1.Marcia", true},    {"Linea1.Setpoint", 22.0},
        {"Linea2.Livello", 62.0},     {"Linea2.Portata", 12.4},   {"Linea2.Pompa1", true},
        {"Linea2.Pompa2", false},     {"Quadro.Tensione", 400.0}, {"Quadro.Corrente", 31.2}};
    _runtime.set_running(true, _project_id);
    _runtime.set_project(_project_id, 200,
                         R"({"id": "demo-linea", "name": "Impianto demo", "version": 3})");
    _runtime.keep_received(false);
    _runtime.on_message([this](bool text, const std::string& data) {
        if (text) _write(data);
    });
    _runtime.route(std::string(rt::DEPLOY_PATH), [this](const Request& r) { return _deploy(r); });
    _thread = std::thread([this] { _run(); });
}

Plant::~Plant() {
    {
        std::lock_guard l(_mu);
        _stop = true;
    }
    _wake.notify_all();
    _thread.join();
    _runtime.on_message(nullptr);
    _runtime.route(std::string(rt::DEPLOY_PATH),
                   [](const Request&) { return Reply::json(503, R"({"detail": "stopped"})"); });
}

bj::object Plant::tags() const {
    std::lock_guard l(_mu);
    return _tags;
}

std::string Plant::project_id() const {
    std::lock_guard l(_mu);
    return _project_id;
}

void Plant::_run() {
    std::unique_lock l(_mu);
    while (!_stop) {
        ++_tick;
        const double t = static_cast<double>(_tick) * static_cast<double>(_period.count()) / 1000.0;
        const double setpoint = number_or(_tags, "Linea1.Setpoint", 22.0);
        _tags["Linea1.Temperatura"] = round_to(setpoint + 1.5 * std::sin(t / 4.0), 100);
        _tags["Linea1.Pressione"] = round_to(4.2 + 0.3 * std::sin(t / 3.0), 100);
        _tags["Linea1.Velocita"] = 1450 + static_cast<int>(std::lround(20 * std::sin(t)));
        _tags["Linea1.Contatore"] = _tick;
        _tags["Linea2.Livello"] = round_to(60.0 + 30.0 * std::sin(t / 10.0), 10);
        _tags["Linea2.Portata"] = round_to(12.4 + 1.2 * std::cos(t / 2.0), 100);
        const double level = number_or(_tags, "Linea2.Livello", 0.0);
        _tags["Linea2.Pompa2"] = level > 80.0;
        _tags["Quadro.Tensione"] = round_to(400.0 + 3.0 * std::sin(t * 1.3), 10);
        _tags["Quadro.Corrente"] = round_to(31.2 + 2.0 * std::sin(t / 1.7), 10);
        // The alarm comes with a high level and goes when it falls again.
        _alarm = level > 85.0;
        // The S7 driver drops for a few seconds every minute.
        _s7_connected = (_tick % 120) < 110;
        l.unlock();
        _send_state();
        l.lock();
        _wake.wait_for(l, _period, [this] { return _stop; });
    }
}

void Plant::_send_state() {
    bj::object tags;
    bool alarm, s7;
    {
        std::lock_guard l(_mu);
        tags = _tags;
        alarm = _alarm;
        s7 = _s7_connected;
    }
    _runtime.send_frame(kc::json::write(bj::object{{"type", "tags"}, {"values", std::move(tags)}}));
    bj::array active;
    if (alarm)
        active.push_back(
            bj::object{{"id", "A1"}, {"text", "Livello alto serbatoio 2"}, {"severity", "alta"}});
    _runtime.send_frame(
        kc::json::write(bj::object{{"type", "alarms"}, {"active", std::move(active)}}));
    _runtime.send_frame(kc::json::write(
        bj::object{{"type", "drivers"},
                   {"status", bj::array{bj::object{{"name", "Modbus TCP"}, {"connected", true}},
                                        bj::object{{"name", "Siemens S7"}, {"connected", s7}}}}}));
}

void Plant::_write(const std::string& data) {
    auto v = kc::json::read_text(data);
    if (!v || !v->is_object()) return;
    const auto& o = v->get_object();
    const auto* type = o.if_contains("type");
    const auto* tag = o.if_contains("tag");
    const auto* value = o.if_contains("value");
    if (!type || !type->is_string() || type->get_string() != "write") return;
    if (!tag || !tag->is_string() || !value) return;
    const std::string name(tag->get_string());
    {
        std::lock_guard l(_mu);
        // A name the plant does not have is no new tag (a typo in the viewer's form would make
        // one): refused, and said so to whoever wrote.
        if (!_tags.contains(name)) {
            _runtime.send_frame(kc::json::write(bj::object{{"type", "writeResult"},
                                                           {"tag", name},
                                                           {"ok", false},
                                                           {"error", "tag sconosciuto: " + name}}));
            return;
        }
        _tags[name] = *value;
    }
    // The written value goes out at once, as a real runtime confirms a write.
    _runtime.send_frame(
        kc::json::write(bj::object{{"type", "tags"}, {"values", bj::object{{name, *value}}}}));
}

Reply Plant::_deploy(const Request& r) {
    auto v = kc::json::read_text(r.body);
    const bj::object* body = v && v->is_object() ? &v->get_object() : nullptr;
    const bj::value* project = body ? body->if_contains(rt::M_PROJECT) : nullptr;
    if (!project || !project->is_object())
        return Reply::json(400, R"({"ok": false, "detail": "progetto mancante"})");
    const auto* id = project->get_object().if_contains("id");
    if (!id || !id->is_string() || id->get_string().empty())
        return Reply::json(400, R"({"ok": false, "detail": "progetto senza id"})");
    const std::string new_id(id->get_string());
    _runtime.set_project(new_id, 200, kc::json::write(*project));
    _runtime.set_running(true, new_id);
    {
        std::lock_guard l(_mu);
        _project_id = new_id;
    }
    return Reply::json(200, kc::json::write(bj::object{{"ok", true}, {"projectId", new_id}}));
}

}  // namespace kc::standins
