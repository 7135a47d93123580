#include "bridge/protocol.h"
#include "json/wire.h"
#include "net/percent.h"

#include <gtest/gtest.h>

namespace bj = boost::json;
using namespace kc::bridge;

TEST(RelayAddress, SchemeRewriteAndEncoding) {
    struct Case {
        std::string base, id, name, expected;
    };
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const Case cases[] = {
        {"https://cloud.kestrune.com", id, "LINE 2",
         "wss://cloud.kestrune.com/api/relay/agent?node_id=" + id +
             "&name=LINE%202&agent_version=1.0.5"},
        {"http://127.0.0.1:8080", id, "pc/1",
         "ws://127.0.0.1:8080/api/relay/agent?node_id=" + id + "&name=pc/1&agent_version=1.0.5"},
        {"https://a.b", id, "Linea_è-1.~x&y=z?#",
         "wss://a.b/api/relay/agent?node_id=" + id +
             "&name=Linea_%C3%A8-1.~x%26y%3Dz%3F%23&agent_version=1.0.5"},
        // A node id that is not a UUID can never change the query.
        {"https://a.b", "x&name=evil", "pc",
         "wss://a.b/api/relay/agent?node_id=x%26name%3Devil&name=pc&agent_version=1.0.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(relay_address(c.base, c.id, c.name, "1.0.5"), c.expected);
}

TEST(RelayMessages, BuiltByTheWritingRules) {
    EXPECT_EQ(PING, R"({"type":"ping"})");
    EXPECT_EQ(PING.size(), 15u);
    EXPECT_EQ(
        runtime_info(std::nullopt, std::nullopt, std::nullopt),
        R"({"type": "runtimeInfo", "projectId": null, "projectName": null, "runtimeVersion": null})");
    EXPECT_EQ(
        runtime_info(bj::value("p-1"), bj::value("Linea è"), bj::value("2.1.0")),
        R"({"type": "runtimeInfo", "projectId": "p-1", "projectName": "Linea \u00e8", "runtimeVersion": "2.1.0"})");
    EXPECT_EQ(detected_devices({}), R"({"type": "detectedDevices", "devices": []})");
    bj::array devices{bj::object{{"host", "10.0.0.5"}, {"port", 502}, {"driver_name", "Modbus"}}};
    EXPECT_EQ(
        detected_devices(devices),
        R"({"type": "detectedDevices", "devices": [{"host": "10.0.0.5", "port": 502, "driver_name": "Modbus"}]})");

    struct VidCase {
        const char* vid;  // JSON, or nullptr for absent
        std::string suffix;
    };
    const VidCase vids[] = {
        {nullptr, ""},
        {"null", ""},
        {"\"\"", ""},
        {"0", ""},
        {"false", ""},
        {"[]", ""},
        {"{}", ""},
        {"\"v-1\"", R"(, "_vid": "v-1")"},
        {"7", R"(, "_vid": 7)"},
        {"[1]", R"(, "_vid": [1])"},
    };
    for (const auto& v : vids) {
        std::optional<bj::value> parsed;
        if (v.vid) parsed = kc::json::read_text(v.vid);
        const bj::value* vid = parsed ? &*parsed : nullptr;
        EXPECT_EQ(no_project(vid), R"({"type": "noProject")" + v.suffix + "}")
            << (v.vid ? v.vid : "absent");
        EXPECT_EQ(snapshot_message("tags", "values", bj::object{{"T1", 1.0}}, vid),
                  R"({"type": "tags", "values": {"T1": 1.0})" + v.suffix + "}");
    }
}

TEST(RelayMessages, ForwardSetIsExact) {
    for (const char* t :
         {"ack", "auth", "login", "write", "ackAll", "simulate", "historyQuery", "loginRequired"})
        EXPECT_TRUE(in_forward_set(t)) << t;
    for (const char* t : {"Ack", "ACK", "write ", "", "viewerJoined", "ping", "scanNetwork"})
        EXPECT_FALSE(in_forward_set(t)) << t;
}
