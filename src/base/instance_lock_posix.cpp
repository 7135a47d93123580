#include "base/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

std::string error_text(const char* step, int err) {
    return std::string(step) + ": " + std::strerror(err);
}

}  // namespace

Acquired try_acquire(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    const auto file = folder / LOCK_FILE;
    Acquired a;
    for (;;) {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
            // A folder we may not write: flock needs no write access, so an existing lock file
            // still serves.
            const int write_error = errno;
            fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                a.outcome = Acquired::Outcome::NoLock;
                a.error = error_text("impossibile creare il file di blocco", write_error);
                return a;
            }
        }
        if (fd < 0) {
            a.outcome = Acquired::Outcome::NoLock;
            a.error = error_text("impossibile aprire il file di blocco", errno);
            return a;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            a.outcome = Acquired::Outcome::Locked;
            a.lock = std::make_unique<FileLock>(fd);
            return a;
        }
        const int lock_error = errno;
        ::close(fd);
        if (lock_error != EWOULDBLOCK && lock_error != EINTR) {
            a.outcome = Acquired::Outcome::NoLock;
            a.error = error_text("blocco non disponibile", lock_error);
            return a;
        }
        if (std::chrono::steady_clock::now() >= end) {
            a.outcome = Acquired::Outcome::HeldByAgent;
            return a;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace kc::instance
