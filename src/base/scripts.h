// Small scripts the agent leaves behind to act once it has ended (the restart, the self-update):
// a private folder to hold them, quoting for their text, and a start that outlives the agent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kc::scripts {

// Single-quoted for sh: nothing inside can end the word or expand.
std::string shell_quote(std::string_view s);
// Whether a path can stand in a .bat: ASCII, and no `%`, which the batch parser expands even
// inside quotes.
bool batch_safe(std::string_view s);

// A folder only this user can enter, made fresh under `root` with a name nobody could have
// prepared. Throws std::runtime_error.
std::filesystem::path make_private_dir(const std::filesystem::path& root, std::string_view prefix);

// Starts the script detached (sh in a session of its own, or cmd without a window), handing on
// none of our descriptors, and does not wait for it. Throws std::runtime_error.
void start_detached(const std::filesystem::path& script);

}  // namespace kc::scripts
