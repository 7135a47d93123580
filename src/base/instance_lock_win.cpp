#include "base/instance_lock.h"

#include <windows.h>

#include <thread>

namespace kc::instance {

namespace {

class FileLock : public Lock {
  public:
    explicit FileLock(HANDLE h) : _h(h) {}
    ~FileLock() override { CloseHandle(_h); }

  private:
    HANDLE _h;
};

}  // namespace

std::unique_ptr<Lock> acquire(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    const std::wstring name = (folder / LOCK_FILE).wstring();
    for (;;) {
        // Opened unshared: a second opener gets a sharing violation while this one lives. The
        // handle is not inheritable, so started scripts never hold it.
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return std::make_unique<FileLock>(h);
        if (std::chrono::steady_clock::now() >= end) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace kc::instance
