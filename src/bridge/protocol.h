// Messages of the relay link: the ones the node builds, the forward set it passes down, and
// the relay address.
#pragma once

#include "bridge/tag_cache.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kc::bridge {

// The one message not written by the writing rules: exactly these 15 characters.
inline constexpr std::string_view PING = R"({"type":"ping"})";

// Relay types passed down to the runtime unchanged (FORWARD_TO_LOCAL).
bool in_forward_set(std::string_view type);

// wss/ws address of the relay link for a session base, node id, node name and version.
std::string relay_address(std::string_view api_base, std::string_view node_id,
                          std::string_view name, std::string_view version);

// runtimeInfo; an absent value is written as null.
std::string runtime_info(const std::optional<boost::json::value>& project_id,
                         const std::optional<boost::json::value>& project_name,
                         const std::optional<boost::json::value>& runtime_version);

std::string detected_devices(const boost::json::array& devices);

// A member of a relay message, or null when it is absent (as answers and the journal write it).
inline boost::json::value member_or_null(const boost::json::object& o, std::string_view name) {
    const boost::json::value* v = o.if_contains(name);
    return v ? *v : boost::json::value(nullptr);
}

// A viewer id counts when present and not empty; then it is the last member of every answer.
const boost::json::value* counting_vid(const boost::json::value* vid);

// {"type": "tags", "values": the cache} plus "_vid".
std::string snapshot_tags(const TagCache& values, const boost::json::value* vid);
// {"type": type} plus "_vid".
std::string no_project(const boost::json::value* vid);
// {"type": type, member: value} plus "_vid": project, tags, alarms, drivers.
std::string snapshot_message(std::string_view type, std::string_view member,
                             const boost::json::value& value, const boost::json::value* vid);

}  // namespace kc::bridge
