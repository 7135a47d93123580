// Machine policy: settings only an administrator can write, which beat the user's own. On
// Windows they are REG_SZ values under HKLM\SOFTWARE\Policies\Kestrune\Connect (where Group
// Policy puts them); elsewhere members of /etc/kestrune-connect/policy.json.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kc::policy {

inline constexpr std::string_view POLICY_FILE = "/etc/kestrune-connect/policy.json";
inline constexpr std::wstring_view POLICY_KEY = L"SOFTWARE\\Policies\\Kestrune\\Connect";

// One policy value as read. Not present: no policy says anything. Present with `problem`: the
// administrator wrote something that cannot be used (not a text, a file that is not JSON or
// cannot be read), which the caller must treat as the most restrictive choice.
struct Value {
    bool present = false;
    std::optional<std::string> text;
    std::string problem;
};

// How one value is read; called again every few seconds, from any thread.
using Reader = std::function<Value()>;

// Member `member` of the JSON object in `file`.
Value read_file_member(const std::filesystem::path& file, std::string_view member);

// The machine policy of this platform: `file_member` of POLICY_FILE, or the registry value
// `registry_name` under HKLM\POLICY_KEY on Windows.
Reader machine(std::string_view file_member, std::wstring_view registry_name);

// The settings an administrator may fix for the PC (the MSI's properties, the Group Policy
// template's policies): their registry value names, and their policy.json members.
inline constexpr std::string_view API_BASE_NAME = "ApiBase";
inline constexpr std::string_view PROXY_NAME = "Proxy";
inline constexpr std::string_view REMOTE_COMMANDS_NAME = "RemoteCommands";
inline constexpr std::wstring_view API_BASE_VALUE = L"ApiBase";
inline constexpr std::wstring_view PROXY_VALUE = L"Proxy";

// The cloud service's address and the proxy as the machine policy fixes them (policy.json's
// "api_base" and "proxy" elsewhere); what cannot be used is in `problems` and left out.
struct AdminSettings {
    std::optional<std::string> api_base;
    std::optional<std::string> proxy;
    std::vector<std::string> problems;
};
AdminSettings admin_settings();
// The cloud address and the proxy a run uses, first found wins: the administrator's, then
// config.json's "api_base" and "proxy" (a proxy there that is not a text is left out and named
// in `problem`), then `default_base` and no proxy of our own.
struct Connection {
    std::string api_base;
    std::optional<std::string> proxy;
    std::string problem;
};
Connection connection(const AdminSettings& admin, const boost::json::object& record,
                      std::string_view default_base);

// Whether both name the same service and proxy (what a running agent was started with).
inline bool same_connection(const AdminSettings& a, const AdminSettings& b) {
    return a.api_base == b.api_base && a.proxy == b.proxy;
}

// What `--machine-policy` is asked to do: write the values given ("Name=value"; an empty value
// is one not given, left as it is), or remove the three.
struct PolicyWrite {
    std::vector<std::pair<std::string, std::string>> values;
    bool remove = false;
};
// Throws std::invalid_argument, in words, for a name that is not one of the three, a value that
// cannot be used (an address that is not http(s), a mode that is not allow, ask or deny, a
// control character), or anything else on the line.
PolicyWrite parse_policy_args(const std::vector<std::string_view>& args);

#if defined(_WIN32)
// A REG_SZ value under HKEY_LOCAL_MACHINE\`key` (the 64-bit view).
Value read_registry_value(std::wstring_view key, std::wstring_view name);
#endif

// Writes (or removes) the values under HKLM\POLICY_KEY on Windows; throws std::runtime_error
// (elsewhere always: the administrator edits POLICY_FILE).
void write_policy(const PolicyWrite& w);

}  // namespace kc::policy
