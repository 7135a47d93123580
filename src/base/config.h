// The data folder, config.json and the node identity.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kc::config {

namespace fs = std::filesystem;

// Insertion-ordered map of the configuration; the defaults first, then the file's extra keys.
using Record = boost::json::object;

enum class Os { Windows, MacOs, Other };

struct Paths {
    fs::path APP_DIR;
    fs::path CONFIG_PATH;
    fs::path TOKEN_PATH;
    fs::path LOG_PATH;
};

inline constexpr std::string_view CONFIG_FILE = "config.json";
inline constexpr std::string_view TOKEN_FILE = "relay_token.dat";
inline constexpr std::string_view LOG_FILE = "connect.log";

// The data folder for an operating system, given how to read the environment and the home
// folder. Pure, so every platform's rule is testable here.
fs::path data_folder(Os os, const std::function<std::optional<std::string>(const char*)>& getenv,
                     const fs::path& home);

// An environment variable as UTF-8 text on every platform; nullopt when it is not set.
std::optional<std::string> env(const char* name);

// A path from UTF-8 text (what `env` gives), whatever the platform's narrow encoding.
fs::path utf8_path(const std::string& text);
// A path as UTF-8 text, for the log and messages: never throws for a name outside the code page.
std::string utf8_text(const fs::path& p);

Paths paths_in(const fs::path& app_dir);

// This process's paths, fixed at the first call.
const Paths& paths();

// Creates the data folder with its parents; an existing folder is left as it is.
bool ensure_app_dir(std::error_code& ec);

// The built-in defaults, in their order.
Record defaults();

// Reads config.json and merges it over the defaults. Never fails and never writes.
Record load();
Record load_from(const fs::path& file);

// Writes the whole record; throws std::system_error when the file cannot be written.
void save(const Record& record);
void save_to(const Record& record, const fs::path& file);

// The node id; generated, stored in the record and saved when the record has none. When the
// save fails the id stays in the record, the error is thrown to the caller, and the next call
// tries the save again.
std::string machine_node_id(Record& record);
std::string machine_node_id(Record& record, const fs::path& file);

// This computer's host name.
std::string machine_node_name();

// The account this process runs as (who answered a question at this PC); empty when unknown.
std::string local_user_name();

// A random version-4 UUID in canonical lower-case form.
std::string new_uuid4();

}  // namespace kc::config
