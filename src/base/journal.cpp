#include "base/journal.h"

#include "base/logging.h"

#include <cstdio>
#include <ctime>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace kc::logging {

namespace {

std::string shown(const std::filesystem::path& p) {
    const auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

}  // namespace

std::string utc_text(std::chrono::system_clock::time_point t, bool milliseconds) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    const int milli = static_cast<int>(((ms % 1000) + 1000) % 1000);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &secs);
#else
    gmtime_r(&secs, &utc);
#endif
    char buf[64];  // room for any year the type can hold
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out = buf;
    if (milliseconds) {
        std::snprintf(buf, sizeof buf, ".%03d", milli);
        out += buf;
    }
    return out + "Z";
}

struct Journal::Sink {
    std::shared_ptr<spdlog::logger> file;
    bool warned = false;  // one warning until the file works again
};

Journal::Journal(std::filesystem::path path, std::size_t max_bytes, std::size_t keep)
    : _sink(std::make_unique<Sink>()), _path(std::move(path)) {
    try {
#if defined(SPDLOG_WCHAR_FILENAMES)
        const spdlog::filename_t name = _path.wstring();
#else
        const spdlog::filename_t name = _path.string();
#endif
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_st>(name, max_bytes, keep, false);
        _sink->file = std::make_shared<spdlog::logger>("journal", std::move(sink));
        _sink->file->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%v", spdlog::pattern_time_type::utc));
        _sink->file->flush_on(spdlog::level::trace);
        _sink->file->set_error_handler([this](const std::string& why) {
            if (_sink->warned) return;
            _sink->warned = true;
            connect().warning("Registro dei comandi remoti %s non scrivibile: %s", shown(_path), why);
        });
    } catch (const std::exception& e) {
        _sink->warned = true;
        connect().warning("Registro dei comandi remoti %s non disponibile: %s", shown(_path),
                          std::string(e.what()));
    }
    _thread = std::thread([this] { _run(); });
}

Journal::~Journal() {
    {
        std::lock_guard l(_mu);
        _ending = true;
    }
    _cv.notify_all();
    _thread.join();
}

void Journal::append(std::string line) {
    {
        std::lock_guard l(_mu);
        ++_appended;
        if (_waiting.size() >= MAX_WAITING) {
            ++_dropped;
            ++_written;  // counted as done, so a flush never waits for it
        } else {
            _waiting.push_back(std::move(line));
        }
    }
    _cv.notify_all();
}

void Journal::flush() {
    std::unique_lock l(_mu);
    const std::size_t target = _appended;
    _cv.wait(l, [&] { return _written >= target || _ending; });
}

void Journal::_run() {
    std::unique_lock l(_mu);
    for (;;) {
        _cv.wait(l, [&] { return _ending || !_waiting.empty(); });
        if (_waiting.empty() && _ending) return;
        std::deque<std::string> batch;
        batch.swap(_waiting);
        const std::size_t dropped = std::exchange(_dropped, 0);
        l.unlock();
        if (dropped > 0)
            connect().warning("Registro dei comandi remoti: %d righe perse (disco lento)",
                              static_cast<int>(dropped));
        for (const auto& line : batch)
            if (_sink->file) _sink->file->info("{}", line);
        l.lock();
        _written += batch.size();
        _cv.notify_all();
    }
}

}  // namespace kc::logging
