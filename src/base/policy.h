// Machine policy: settings only an administrator can write, which beat the user's own. On
// Windows they are REG_SZ values under HKLM\SOFTWARE\Policies\Kestrune\Connect (where Group
// Policy puts them); elsewhere members of /etc/kestrune-connect/policy.json.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

#if defined(_WIN32)
// A REG_SZ value under HKEY_LOCAL_MACHINE\`key` (the 64-bit view).
Value read_registry_value(std::wstring_view key, std::wstring_view name);
#endif

}  // namespace kc::policy
