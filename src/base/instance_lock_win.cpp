#include "base/instance_lock.h"

#include <windows.h>

#include <string>
#include <thread>

namespace kc::instance {

namespace {

class FileLock : public Lock {
  public:
    explicit FileLock(HANDLE h) : _h(h) {}
    ~FileLock() override {
        OVERLAPPED ov{};
        UnlockFileEx(_h, 0, 1, 0, &ov);
        CloseHandle(_h);
    }

  private:
    HANDLE _h;
};

std::string error_text(const char* step, DWORD err) {
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = std::string(step) + ": errore " + std::to_string(err);
    if (text != nullptr) {
        std::wstring w(text);
        LocalFree(text);
        while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' '))
            w.pop_back();
        const int len = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()),
                                            nullptr, 0, nullptr, nullptr);
        std::string u(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
        if (len > 0)
            WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), u.data(), len,
                                nullptr, nullptr);
        if (!u.empty()) out += " (" + u + ")";
    }
    return out;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Acquired try_acquire(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    const std::wstring name = (folder / LOCK_FILE).wstring();
    Acquired a;
    for (;;) {
        // Opened shared, locked by a byte range: a scanner or a backup may open the file, only a
        // second lock on the range (another agent) is refused. The handle is not inheritable,
        // so started scripts never hold it.
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (h == INVALID_HANDLE_VALUE &&
            (err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT)) {
            // A folder we may not write: a lock on a read-only handle serves as well.
            h = CreateFileW(name.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                a.error = error_text("impossibile creare il file di blocco", err);
                return a;
            }
            err = ERROR_SUCCESS;
        }
        if (h != INVALID_HANDLE_VALUE) {
            OVERLAPPED ov{};
            if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
                a.outcome = Acquired::Outcome::Locked;
                a.lock = std::make_unique<FileLock>(h);
                return a;
            }
            err = GetLastError();
            CloseHandle(h);
            if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
                a.error = error_text("blocco non disponibile", err);
                return a;
            }
        } else if (err != ERROR_SHARING_VIOLATION) {
            // A sharing violation is an agent of an earlier version (it opened the file
            // unshared) handing over; anything else will not go away by waiting.
            a.error = error_text("impossibile aprire il file di blocco", err);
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
