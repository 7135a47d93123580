// Requests the cloud sends over the relay that only a PC inside the site can serve: a LAN scan
// and a hot deploy to the local runtime. Each runs as a task of its own and ends with exactly
// one reply, sent when a relay link is there.
#include "bridge/machine_node.h"

#include "base/logging.h"
#include "bridge/audit.h"
#include "bridge/protocol.h"
#include "contracts/runtime.h"
#include "json/wire.h"

namespace kc::bridge {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace rt = kc::contracts::runtime;

namespace {

const bj::value* member(const bj::object& o, std::string_view name) { return o.if_contains(name); }

bj::object failed(bj::value error) { return bj::object{{"ok", false}, {"error", std::move(error)}}; }

}  // namespace

asio::awaitable<void> MachineNode::_send_result(std::string_view type, bj::value request_id,
                                                const bj::object& result) {
    bj::object reply{{"type", type}, {"requestId", std::move(request_id)}};
    // A result member named "type" or "requestId" replaces that value in its earlier place.
    for (const auto& m : result) reply[m.key()] = m.value();
    std::string text = kc::json::write(reply);
    co_await _send_cloud(std::move(text));
}

asio::awaitable<void> MachineNode::_handle_scan_network(bj::object msg) {
    auto self = shared_from_this();
    bj::value request_id = member_or_null(msg, "requestId");
    const bj::value* subnet = member(msg, "subnet");
    bj::object result;
    if (_t.control && !co_await _t.control->permit(scan_question(msg))) {
        // Nothing goes onto the LAN.
        result = bj::object{{"subnet", kc::json::is_empty(subnet) ? bj::value("") : *subnet},
                            {"found", bj::array()},
                            {"error", REFUSED_TEXT}};
    } else if (kc::json::is_empty(subnet) || subnet->is_string()) {
        std::string text = kc::json::is_empty(subnet) ? std::string() : std::string(subnet->get_string());
        result = co_await scan::scan_network(std::move(text), _t.scan);
    } else {
        result = bj::object{{"subnet", *subnet},
                            {"found", bj::array()},
                            {"error", "Subnet non valida: non è un testo"}};
    }
    if (_t.audit) _journal(audit_scan(msg, result, std::chrono::system_clock::now()));
    co_await _send_result("scanNetworkResult", std::move(request_id), result);
}

asio::awaitable<void> MachineNode::_handle_deploy(bj::object msg) {
    auto self = shared_from_this();
    bj::value request_id = member_or_null(msg, "requestId");
    bj::object result = failed("Nessun runtime locale in esecuzione");
    bool refused = false;
    if (_t.control && !co_await _t.control->permit(deploy_question(msg))) {
        // Nothing reaches the runtime.
        result = failed(bj::value(REFUSED_TEXT));
        refused = true;
    }
    if (_runtime_port && !refused) {
        const std::string url = "http://" + _runtime_host + ":" + std::to_string(*_runtime_port) +
                                std::string(rt::DEPLOY_PATH);
        const bj::value* project = member(msg, "project");
        if (!kc::json::is_empty(project) && !project->is_object()) {
            result = failed("Progetto non valido: non è un oggetto JSON");
        } else {
            const bj::value* actor = member(msg, "actor");
            bj::value expected_id = nullptr;
            if (!kc::json::is_empty(project)) expected_id = member_or_null(project->get_object(), "id");
            const bj::object body{{rt::M_PROJECT, project ? *project : bj::value(nullptr)},
                                  {rt::M_ACTOR, actor ? *actor : bj::value("")},
                                  {rt::M_EXPECTED_ID, std::move(expected_id)},
                                  {rt::M_TOKEN, member_or_null(msg, "token")}};
            net::HttpRequest req;
            req.method = "POST";
            req.url = url;
            req.body = kc::json::write(body);
            req.timeout = rt::DEPLOY_TIMEOUT;
            try {
                const net::HttpResponse answer = co_await _local_http->async_request(std::move(req));
                auto parsed = kc::json::read_text(answer.body);
                if (answer.status == 200) {
                    if (!parsed)
                        result = failed("Risposta del runtime non leggibile: non è JSON");
                    else if (!parsed->is_object())
                        result = failed("Risposta del runtime non valida: non è un oggetto JSON");
                    else
                        result = std::move(parsed->get_object());
                } else {
                    bj::value error = parsed && parsed->is_object()
                                          ? member_or_null(parsed->get_object(), rt::M_DETAIL)
                                          : bj::value(answer.body);
                    if (kc::json::is_empty(error)) error = "HTTP " + std::to_string(answer.status);
                    result = failed(std::move(error));
                }
            } catch (const std::exception& e) {
                result = failed(e.what());
            }
        }
    }
    // A deploy that took: the runtime target as it is now gets its project read again.
    if (!kc::json::is_empty(result.if_contains(rt::M_OK)) && _runtime_port) {
        try {
            std::string host = _runtime_host;
            const bool current_target = co_await _refresh_project(std::move(host), *_runtime_port);
            if (current_target) co_await _push_runtime_info();
        } catch (...) {
        }
    }
    if (_t.audit) _journal(audit_deploy(msg, result, std::chrono::system_clock::now()));
    co_await _send_result("deployProjectResult", std::move(request_id), result);
}

}  // namespace kc::bridge
