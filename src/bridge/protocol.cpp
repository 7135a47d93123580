#include "bridge/protocol.h"

#include "contracts/cloud.h"
#include "json/wire.h"
#include "net/percent.h"

#include <array>

namespace kc::bridge {

namespace bj = boost::json;

bool in_forward_set(std::string_view type) {
    static constexpr std::array<std::string_view, 8> FORWARD_TO_LOCAL = {
        "ack", "auth", "login", "write", "ackAll", "simulate", "historyQuery", "loginRequired"};
    for (auto t : FORWARD_TO_LOCAL)
        if (t == type) return true;
    return false;
}

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

void with_vid(std::string& out, const bj::value* vid) {
    // The object is written without its closing brace so "_vid" lands last.
    if (vid != nullptr) {
        out.pop_back();
        out += R"(, "_vid": )";
        kc::json::write_to(out, *vid);
        out.push_back('}');
    }
}

}  // namespace

std::string relay_address(std::string_view api_base, std::string_view node_id,
                          std::string_view name, std::string_view version) {
    std::string base = replace_all(std::string(api_base), "https://", "wss://");
    base = replace_all(std::move(base), "http://", "ws://");
    namespace cloud = kc::contracts::cloud;
    // A node id is a UUID, which encoding leaves as it is; anything else is encoded so that it
    // can never change the query.
    return base + std::string(cloud::RELAY_PATH) + "?" + std::string(cloud::RELAY_Q_NODE_ID) + "=" +
           net::percent_encode(node_id) + "&" + std::string(cloud::RELAY_Q_NAME) + "=" +
           net::percent_encode(name) + "&" + std::string(cloud::RELAY_Q_AGENT_VERSION) + "=" +
           net::percent_encode(version);
}

std::string runtime_info(const std::optional<bj::value>& project_id,
                         const std::optional<bj::value>& project_name,
                         const std::optional<bj::value>& runtime_version) {
    bj::object o;
    o["type"] = "runtimeInfo";
    o["projectId"] = project_id.value_or(nullptr);
    o["projectName"] = project_name.value_or(nullptr);
    o["runtimeVersion"] = runtime_version.value_or(nullptr);
    return kc::json::write(o);
}

std::string detected_devices(const bj::array& devices) {
    std::string out = R"({"type": "detectedDevices", "devices": )";
    kc::json::write_to(out, devices);
    out.push_back('}');
    return out;
}

const bj::value* counting_vid(const bj::value* vid) {
    return kc::json::is_empty(vid) ? nullptr : vid;
}

std::string snapshot_tags(const TagCache& values, const bj::value* vid) {
    std::string out = R"({"type": "tags", "values": )";
    values.write_to(out);
    out.push_back('}');
    with_vid(out, counting_vid(vid));
    return out;
}

std::string no_project(const bj::value* vid) {
    std::string out = R"({"type": "noProject"})";
    with_vid(out, counting_vid(vid));
    return out;
}

std::string snapshot_message(std::string_view type, std::string_view member, const bj::value& value,
                             const bj::value* vid) {
    std::string out = R"({"type": )";
    kc::json::write_to(out, bj::value(type));
    out += ", ";
    kc::json::write_to(out, bj::value(member));
    out += ": ";
    kc::json::write_to(out, value);
    out.push_back('}');
    with_vid(out, counting_vid(vid));
    return out;
}

}  // namespace kc::bridge
