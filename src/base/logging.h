// One log for the process: INFO and above, "date time,ms name LEVEL message", to connect.log
// (rotated by size) and to stderr. Messages use %s and %d places, filled with the arguments.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace spdlog {
class logger;
}

namespace kc::logging {

// connect.log is rotated when it reaches this size; the older files are connect.1.log …
inline constexpr std::size_t LOG_MAX_BYTES = 10 * 1024 * 1024;
inline constexpr std::size_t LOG_KEEP_FILES = 5;

enum class Level { Debug, Info, Warning, Error };

// Sets up the outputs: the log file (appended) and stderr. When the file cannot be opened the
// log goes to stderr alone and says so. May be called again (tests) to move the file.
void _setup_logging(const std::filesystem::path& log_path, bool to_stderr = true,
                    std::size_t max_bytes = LOG_MAX_BYTES, std::size_t keep = LOG_KEEP_FILES);

// Debug lines too (diagnostic runs such as the soak); the product logs INFO and above.
void _log_debug(bool on);

// Writes everything pending to the outputs.
void flush();

template <class T>
std::string arg_text(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        return v ? "True" : "False";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(v);
    } else {
        std::ostringstream s;
        s << v;
        return s.str();
    }
}

// Fills each %s or %d with the next argument, in order; "%%" is a percent sign.
std::string format(std::string_view fmt, std::initializer_list<std::string> args);

class Logger {
  public:
    explicit Logger(std::string name) : _name(std::move(name)) {}
    const std::string& name() const { return _name; }

    template <class... A>
    void debug(std::string_view fmt, const A&... a) const {
        emit(Level::Debug, fmt, {arg_text(a)...});
    }
    template <class... A>
    void info(std::string_view fmt, const A&... a) const {
        emit(Level::Info, fmt, {arg_text(a)...});
    }
    template <class... A>
    void warning(std::string_view fmt, const A&... a) const {
        emit(Level::Warning, fmt, {arg_text(a)...});
    }
    template <class... A>
    void error(std::string_view fmt, const A&... a) const {
        emit(Level::Error, fmt, {arg_text(a)...});
    }

    void emit(Level level, std::string_view fmt, std::initializer_list<std::string> args) const;

  private:
    std::string _name;
};

// The three loggers: shell, bridge, self-update.
const Logger& connect();
const Logger& bridge();
const Logger& updater();

}  // namespace kc::logging
