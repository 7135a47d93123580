// Restarting the agent: a small script waits for this process to end, starts the executable
// again and removes itself. Qt-free, so the Windows form runs under the core's Windows tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kc::desktop {

inline constexpr const char* RESTART_BAT = "kestrune_connect_restart.bat";
inline constexpr const char* RESTART_SH = "kestrune_connect_restart.sh";

// The Windows restart script, lines ending in CR LF; nothing when `exe` is not ASCII.
std::optional<std::string> _restart_script_bat(std::int64_t pid, const std::string& exe);
// The script used elsewhere: waits for the process to end, starts `exe` again, removes itself.
std::string _restart_script_sh(std::int64_t pid, const std::string& exe);
// Writes the platform's restart script under `temp_dir` (elsewhere than Windows: in a fresh
// private folder of its own) and starts it without waiting; returns the script's path.
// Throws std::runtime_error with the reason when any step fails.
std::filesystem::path _launch_restart(std::int64_t pid, const std::filesystem::path& exe,
                                      const std::filesystem::path& temp_dir);

// This process's id, as the restart script waits for it.
std::int64_t current_pid();

// Writes the text byte for byte, replacing the file. Throws std::runtime_error.
void _write_script(const std::filesystem::path& file, const std::string& content);

}  // namespace kc::desktop
