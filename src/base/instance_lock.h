// One agent per data folder: a lock on a file in it, held for the whole run and let go by the
// system when the process ends, however it ends. Started programs never inherit it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

namespace kc::instance {

inline constexpr const char* LOCK_FILE = "agent.lock";

class Lock {
  public:
    virtual ~Lock() = default;
};

// Takes the lock of `folder`, trying for up to `wait` (a restart or an update hands over within
// it); nullptr when another process still holds it then.
std::unique_ptr<Lock> acquire(const std::filesystem::path& folder, std::chrono::milliseconds wait);

}  // namespace kc::instance
