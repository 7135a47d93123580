#include "session/token_store.h"

#include "net/blocking_pool.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kc::session {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"com.kestrune.Connect",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"data_folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Only a missing bus, or no secret service on it, means "no store". A time-out, a denial or a
// dismissed unlock is a failure the user must hear about: the sign-in would not be kept.
bool no_store(const GError* error) {
    if (error == nullptr) return false;
    if (error->domain == G_DBUS_ERROR)
        return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
               error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER;
    if (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_TIMED_OUT &&
        error->code != G_IO_ERROR_CANCELLED && error->code != G_IO_ERROR_PERMISSION_DENIED) {
        // Failing to reach the session bus at all is reported in this domain.
        GError* bus_error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
        if (bus != nullptr) g_object_unref(bus);
        if (bus_error != nullptr) g_error_free(bus_error);
        return bus == nullptr;
    }
    return false;
}

// A call may wait on the user (a locked keyring asks for its password, a new one for its
// first): past its limit it is given up, and a quit ends it at once, so neither a caller nor
// quitting waits for ever on the store. A save runs behind a sign-in that already holds, so it
// waits as long as a person may take over the prompt.
constexpr auto STORE_LIMIT = std::chrono::seconds(20);
constexpr auto SAVE_LIMIT = std::chrono::minutes(10);

// A cancellable that cancels itself once its limit has passed or the blocking pool shuts down,
// unless the call ended first.
class Bounded {
  public:
    explicit Bounded(std::chrono::seconds limit = STORE_LIMIT)
        : _c(g_cancellable_new()), _watch([this, limit] {
              std::unique_lock l(_mu);
              if (!_cv.wait_for(l, limit, [this] { return _done; })) g_cancellable_cancel(_c);
          }) {
        if (!net::BlockingPool::shared().enter(this, [c = _c] { g_cancellable_cancel(c); }))
            g_cancellable_cancel(_c);
    }
    ~Bounded() {
        net::BlockingPool::shared().leave(this);
        {
            std::lock_guard l(_mu);
            _done = true;
        }
        _cv.notify_all();
        _watch.join();
        g_object_unref(_c);
    }
    Bounded(const Bounded&) = delete;
    Bounded& operator=(const Bounded&) = delete;
    GCancellable* get() const { return _c; }

  private:
    GCancellable* _c;
    std::mutex _mu;
    std::condition_variable _cv;
    bool _done = false;
    std::thread _watch;  // last: it uses the members above
};

constexpr const char* SERVICE = "KestruneConnect";
constexpr const char* LABEL = "Kestrune Connect refresh token";

// The desktop session's Secret Service; where the session has none (no bus, or no service on
// it: a system service, a box with no desktop) the file of the data folder, which only the
// agent's user can read. A token found in neither is no sign-in.
class SecretServiceVault final : public TokenVault {
  public:
    explicit SecretServiceVault(const std::filesystem::path& folder)
        : _folder(std::filesystem::absolute(folder).lexically_normal().string()),
          _file(file_vault(folder)) {}

    void save_refresh_token(const std::string& token) override {
        GError* error = nullptr;
        Bounded bound(SAVE_LIMIT);
        const gboolean ok = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, LABEL, token.c_str(), bound.get(), &error,
            "service", SERVICE, "data_folder", _folder.c_str(), nullptr);
        if (ok) {
            _file->clear_refresh_token();  // one place only
            return;
        }
        if (no_store(error)) {
            g_error_free(error);
            _file->save_refresh_token(token);
            return;
        }
        std::string msg = error != nullptr ? error->message : "archivio segreti non disponibile";
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error(msg);
    }

    std::optional<std::string> load_refresh_token() override {
        Lookup l = lookup();
        if (l.token) return l.token;
        return _file->load_refresh_token();
    }

    void clear_refresh_token() override {
        GError* error = nullptr;
        Bounded bound;
        secret_password_clear_sync(schema(), bound.get(), &error, "service", SERVICE, "data_folder",
                                   _folder.c_str(), nullptr);
        if (error != nullptr) g_error_free(error);
        _file->clear_refresh_token();
    }

    Check check() override {
        Lookup l = lookup();
        if (l.no_store) {
            Check c = _file->check();
            c.text = "nessun Secret Service nella sessione, " + c.text;
            return c;
        }
        if (!l.error.empty()) return {false, "Secret Service non raggiungibile: " + l.error};
        if (l.token) return {true, "Secret Service: sessione salvata presente"};
        if (_file->load_refresh_token()) return _file->check();
        return {true, "Secret Service: nessuna sessione salvata"};
    }

  private:
    struct Lookup {
        std::optional<std::string> token;
        bool no_store = false;
        std::string error;  // a store that is there but did not answer
    };
    Lookup lookup() {
        Lookup out;
        GError* error = nullptr;
        Bounded bound;
        gchar* pw = secret_password_lookup_sync(schema(), bound.get(), &error, "service", SERVICE,
                                                "data_folder", _folder.c_str(), nullptr);
        if (error != nullptr) {
            out.no_store = no_store(error);
            if (!out.no_store) out.error = error->message;
            g_error_free(error);
        }
        if (pw == nullptr) return out;
        std::string token(pw);
        secret_password_free(pw);
        if (g_utf8_validate(token.data(), static_cast<gssize>(token.size()), nullptr))
            out.token = std::move(token);
        return out;
    }

    std::string _folder;
    std::unique_ptr<TokenVault> _file;
};

}  // namespace

std::unique_ptr<TokenVault> platform_vault(const std::filesystem::path& data_folder) {
    return std::make_unique<SecretServiceVault>(data_folder);
}

}  // namespace kc::session
