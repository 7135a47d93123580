// What the agent relies on from the cloud service: paths, queries, time limits, members.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace kc::contracts::cloud {

using namespace std::chrono_literals;

inline constexpr std::string_view LOGIN_PATH = "/api/auth/login-device";
inline constexpr std::string_view LOGIN_MFA_PATH = "/api/auth/login-device/mfa";
inline constexpr std::string_view REFRESH_PATH = "/api/auth/refresh-device";
inline constexpr std::string_view DEVICE_TARGETS_PATH = "/api/relay/device-targets";
inline constexpr std::string_view RELAY_PATH = "/api/relay/agent";
inline constexpr std::string_view LATEST_RELEASE_PATH = "/api/system/releases/latest";

inline constexpr auto AUTH_TIMEOUT = 15s;
inline constexpr auto DEVICE_TARGETS_TIMEOUT = 10s;
inline constexpr auto RELEASE_TIMEOUT = 10s;
// Answers longer than these are refused: tokens are a few members.
inline constexpr std::size_t AUTH_MAX_BODY = 64 * 1024;
inline constexpr std::size_t DEVICE_TARGETS_MAX_BODY = 1024 * 1024;
inline constexpr auto DOWNLOAD_TIMEOUT = 120s;

// Relay link: query members and the close codes that mean "token rejected".
inline constexpr std::string_view RELAY_Q_NODE_ID = "node_id";
inline constexpr std::string_view RELAY_Q_NAME = "name";
inline constexpr std::string_view RELAY_Q_AGENT_VERSION = "agent_version";
inline constexpr int CLOSE_TOKEN_EXPIRED = 4401;
inline constexpr int CLOSE_TOKEN_FORBIDDEN = 4403;
inline constexpr std::size_t RELAY_MAX_MESSAGE = 16u * 1024 * 1024;

// Release check query.
inline constexpr std::string_view RELEASE_Q_PRODUCT = "product";
inline constexpr std::string_view RELEASE_PRODUCT = "connect";

// Members of the sign-in endpoints.
inline constexpr std::string_view M_EMAIL = "email";
inline constexpr std::string_view M_PASSWORD = "password";
inline constexpr std::string_view M_MFA_REQUIRED = "mfa_required";
inline constexpr std::string_view M_MFA_TOKEN = "mfa_token";
inline constexpr std::string_view M_CODE = "code";
inline constexpr std::string_view M_ACCESS_TOKEN = "access_token";
inline constexpr std::string_view M_REFRESH_TOKEN = "refresh_token";
inline constexpr std::string_view M_DETAIL = "detail";

// "Authorization: Bearer <access token>" on the device targets and the relay link only.
inline constexpr std::string_view AUTH_HEADER = "Authorization";
inline constexpr std::string_view BEARER_PREFIX = "Bearer ";

}  // namespace kc::contracts::cloud
