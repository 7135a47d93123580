#include "base/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

namespace kc::instance {

namespace {

class FileLock : public Lock {
  public:
    explicit FileLock(int fd) : _fd(fd) {}
    ~FileLock() override { ::close(_fd); }

  private:
    int _fd;
};

}  // namespace

std::unique_ptr<Lock> acquire(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const int fd = ::open((folder / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_unique<FileLock>(fd);
            ::close(fd);
        }
        if (std::chrono::steady_clock::now() >= end) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace kc::instance
