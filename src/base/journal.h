// A file of lines kept apart from the log (the journal of remote commands): appended by a thread
// of its own, so a caller never waits on the disk, and rotated by size as connect.log is. A file
// that cannot be opened or written costs one warning in connect.log, never the caller's work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kc::logging {

// UTC in ISO 8601: "2026-12-17T09:30:00Z", or "2026-12-17T09:30:00.125Z" with milliseconds.
std::string utc_text(std::chrono::system_clock::time_point t, bool milliseconds);

class Journal {
  public:
    // Lines waiting beyond this are dropped (and counted in the warning): a disk that stalls
    // must not make the agent hold an unbounded backlog.
    static constexpr std::size_t MAX_WAITING = 4096;

    Journal(std::filesystem::path path, std::size_t max_bytes, std::size_t keep);
    ~Journal();  // writes what waits, then ends its thread
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // One line (without its line end); from any thread.
    void append(std::string line);
    // Returns once every line appended before the call is written (tests, shutdown).
    void flush();

  private:
    void _run();
    struct Sink;
    std::unique_ptr<Sink> _sink;  // the writer thread's only
    std::filesystem::path _path;
    std::mutex _mu;
    std::condition_variable _cv;
    std::deque<std::string> _waiting;
    std::size_t _appended = 0, _written = 0, _dropped = 0;
    bool _ending = false;
    std::thread _thread;
};

}  // namespace kc::logging
