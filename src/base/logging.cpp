#include "base/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace kc::logging {
namespace {

// Level names as the log has always written them: INFO, WARNING, ERROR.
class LevelName final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::critical:
                name = "CRITICAL";
                break;
            default:
                name = "NOTSET";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelName>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelName>('*');
    f->set_pattern("%Y-%m-%d %H:%M:%S,%e %n %* %v");
    return f;
}

// Standard error read by systemd's journal (JOURNAL_STREAM set): each line leads with its
// syslog priority, so the journal files it under the line's own level.
class JournalStderrSink final : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t text;
        formatter_->format(msg, text);
        int priority = 6;  // info
        if (msg.level <= spdlog::level::debug) priority = 7;
        if (msg.level == spdlog::level::warn) priority = 4;
        if (msg.level >= spdlog::level::err) priority = 3;
        std::fprintf(stderr, "<%d>%.*s", priority, static_cast<int>(text.size()), text.data());
    }
    void flush_() override { std::fflush(stderr); }
};

spdlog::sink_ptr stderr_sink() {
    const char* journal = std::getenv("JOURNAL_STREAM");
    if (journal != nullptr && *journal != '\0') return std::make_shared<JournalStderrSink>();
    return std::make_shared<spdlog::sinks::stderr_sink_mt>();
}

// Every logger writes through this one sink, whose outputs _setup_logging replaces.
std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs() {
    static auto dist = [] {
        auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
        d->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        d->set_formatter(make_formatter());
        return d;
    }();
    return dist;
}

std::mutex loggers_mu;
std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
bool debug_on = false;

std::shared_ptr<spdlog::logger> sink_logger(const std::string& name) {
    std::lock_guard lock(loggers_mu);
    auto& l = loggers[name];
    if (!l) {
        l = std::make_shared<spdlog::logger>(name, outputs());
        l->set_level(debug_on ? spdlog::level::debug : spdlog::level::info);
        l->flush_on(spdlog::level::info);
    }
    return l;
}

// The log file's name as spdlog opens it: wide text on Windows, where the user's folder may
// hold any character and the narrow form would lose it.
spdlog::filename_t file_name(const std::filesystem::path& p) {
#if defined(SPDLOG_WCHAR_FILENAMES)
    return p.wstring();
#else
    return p.string();
#endif
}

// A path as UTF-8 text for a log line, on every platform.
std::string shown(const std::filesystem::path& p) {
    const auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

spdlog::level::level_enum to_spd(Level level) {
    switch (level) {
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warning:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

}  // namespace

std::string format(std::string_view fmt, std::initializer_list<std::string> args) {
    std::string out;
    out.reserve(fmt.size() + 32);
    auto next = args.begin();
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        const char c = fmt[i];
        if (c == '%' && i + 1 < fmt.size()) {
            const char k = fmt[i + 1];
            if (k == '%') {
                out.push_back('%');
                ++i;
                continue;
            }
            if ((k == 's' || k == 'd') && next != args.end()) {
                out += *next++;
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

void _setup_logging(const std::filesystem::path& log_path, bool to_stderr, std::size_t max_bytes,
                    std::size_t keep) {
    std::vector<spdlog::sink_ptr> sinks;
    std::string failure;
    try {
        // Appends to connect.log; rotation keeps an agent that runs for months from filling
        // the disk.
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file_name(log_path), max_bytes, keep, false));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (to_stderr) sinks.push_back(stderr_sink());
    auto dist = outputs();
    dist->set_sinks(std::move(sinks));
    dist->set_formatter(make_formatter());
    if (!failure.empty())
        connect().error("Impossibile aprire il log %s: %s", shown(log_path), failure);
}

void flush() { outputs()->flush(); }

void _log_debug(bool on) {
    std::lock_guard lock(loggers_mu);
    debug_on = on;
    for (auto& [name, l] : loggers) l->set_level(on ? spdlog::level::debug : spdlog::level::info);
}

void Logger::emit(Level level, std::string_view fmt,
                  std::initializer_list<std::string> args) const {
    const auto spd = to_spd(level);
    if (spd < spdlog::level::info && !debug_on) return;  // debug lines only when asked
    sink_logger(_name)->log(spd, "{}", format(fmt, args));
}

const Logger& connect() {
    static const Logger l("connect");
    return l;
}
const Logger& bridge() {
    static const Logger l("connect.bridge");
    return l;
}
const Logger& updater() {
    static const Logger l("connect.updater");
    return l;
}

}  // namespace kc::logging
