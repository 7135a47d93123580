// One agent per data folder: a lock on a file in it, held for the whole run and let go by the
// system when the process ends, however it ends. Started programs never inherit it. Only another
// agent holding the lock counts as "already running": a program that merely opens the file (a
// virus scanner, a backup) does not, and a folder where no lock can be taken (mounted
// read-only with no lock file, a file system without locks) is told apart, so the caller can run
// without the lock rather than leave.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace kc::instance {

inline constexpr const char* LOCK_FILE = "agent.lock";

class Lock {
  public:
    virtual ~Lock() = default;
};

struct Acquired {
    enum class Outcome {
        Locked,       // `lock` holds it
        HeldByAgent,  // another process still held it at the end of the wait
        NoLock,       // no lock can be taken here; `error` says why
    };
    Outcome outcome = Outcome::NoLock;
    std::unique_ptr<Lock> lock;
    std::string error;
};

// Takes the lock of `folder`, trying for up to `wait` while another process holds it (a restart
// or an update hands over within it). Where the lock file cannot be written but exists, the
// lock is taken on a read-only open.
Acquired try_acquire(const std::filesystem::path& folder, std::chrono::milliseconds wait);

// The lock, or nullptr when it could not be had for any reason.
inline std::unique_ptr<Lock> acquire(const std::filesystem::path& folder,
                                     std::chrono::milliseconds wait) {
    return try_acquire(folder, wait).lock;
}

}  // namespace kc::instance
