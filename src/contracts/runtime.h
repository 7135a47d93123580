// What the agent relies on from the local Kestrune runtime (plain HTTP and WebSocket).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kc::contracts::runtime {

using namespace std::chrono_literals;

inline constexpr std::string_view STATUS_PATH = "/api/runtime/status";
inline constexpr std::string_view PROJECT_PATH_PREFIX = "/api/projects/";
inline constexpr std::string_view LIVE_PATH = "/api/runtime/ws?channel=connect";
inline constexpr std::string_view DEPLOY_PATH = "/api/runtime/deploy";

inline constexpr auto STATUS_PROBE_TIMEOUT = 2s;
inline constexpr auto STATUS_FETCH_TIMEOUT = 5s;
inline constexpr auto PROJECT_TIMEOUT = 10s;
inline constexpr auto DEPLOY_TIMEOUT = 45s;
// Answers longer than these are refused: a status is a few members; a project goes up the
// relay whole, whose messages end at 16 MiB.
inline constexpr std::size_t STATUS_MAX_BODY = 64 * 1024;
inline constexpr std::size_t PROJECT_MAX_BODY = 16u * 1024 * 1024;
inline constexpr std::size_t MAX_FRAME = 16u * 1024 * 1024;

// Status members.
inline constexpr std::string_view M_RUNNING = "running";
inline constexpr std::string_view M_PROJECT = "project";
inline constexpr std::string_view M_VERSION = "version";
inline constexpr std::string_view M_NAME = "name";

// Live frames: the three types the agent keeps for snapshots, and the member each one carries.
inline constexpr std::string_view FRAME_TAGS = "tags";
inline constexpr std::string_view FRAME_ALARMS = "alarms";
inline constexpr std::string_view FRAME_DRIVERS = "drivers";
inline constexpr std::string_view M_VALUES = "values";
inline constexpr std::string_view M_ACTIVE = "active";
inline constexpr std::string_view M_STATUS = "status";

// Deploy body members.
inline constexpr std::string_view M_ACTOR = "actor";
inline constexpr std::string_view M_EXPECTED_ID = "expectedId";
inline constexpr std::string_view M_TOKEN = "token";
inline constexpr std::string_view M_OK = "ok";
inline constexpr std::string_view M_DETAIL = "detail";

// Windows running-ports markers: %APPDATA%\Kestrune\running-ports\*.json with a "port".
inline constexpr std::string_view RUNNING_PORTS_DIR = "Kestrune/running-ports";
inline constexpr std::string_view M_PORT = "port";
// A marker is a small JSON object; anything bigger (or not a regular file) is not one.
inline constexpr std::uintmax_t MARKER_MAX_BYTES = 4096;

// A TCP port a runtime can listen on.
inline constexpr bool valid_port(long long n) { return n >= 1 && n <= 65535; }

}  // namespace kc::contracts::runtime
