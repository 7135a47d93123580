#include "session/token_store.h"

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

// One call may wait on the user (a locked keyring asks for its password); past this it is given
// up, so neither a caller nor quitting waits for ever on the store.
constexpr auto STORE_LIMIT = std::chrono::seconds(20);

// A cancellable that cancels itself once STORE_LIMIT has passed, unless the call ended first.
class Bounded {
  public:
    Bounded()
        : _c(g_cancellable_new()), _watch([this] {
              std::unique_lock l(_mu);
              if (!_cv.wait_for(l, STORE_LIMIT, [this] { return _done; })) g_cancellable_cancel(_c);
          }) {}
    ~Bounded() {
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

class SecretServiceVault final : public TokenVault {
  public:
    explicit SecretServiceVault(const std::filesystem::path& folder)
        : _folder(std::filesystem::absolute(folder).lexically_normal().string()) {}

    void save_refresh_token(const std::string& token) override {
        GError* error = nullptr;
        Bounded bound;
        const gboolean ok = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, LABEL, token.c_str(), bound.get(), &error,
            "service", SERVICE, "data_folder", _folder.c_str(), nullptr);
        if (!ok && no_store(error)) {
            // No Secret Service on this session: like a system without a store, the token is
            // kept nowhere and lasts as long as the process.
            g_error_free(error);
            return;
        }
        if (!ok) {
            std::string msg =
                error != nullptr ? error->message : "archivio segreti non disponibile";
            if (error != nullptr) g_error_free(error);
            throw std::runtime_error(msg);
        }
    }

    std::optional<std::string> load_refresh_token() override {
        GError* error = nullptr;
        Bounded bound;
        gchar* pw = secret_password_lookup_sync(schema(), bound.get(), &error, "service", SERVICE,
                                                "data_folder", _folder.c_str(), nullptr);
        if (error != nullptr) g_error_free(error);
        if (pw == nullptr) return std::nullopt;
        std::string token(pw);
        secret_password_free(pw);
        if (!g_utf8_validate(token.data(), static_cast<gssize>(token.size()), nullptr))
            return std::nullopt;
        return token;
    }

    void clear_refresh_token() override {
        GError* error = nullptr;
        Bounded bound;
        secret_password_clear_sync(schema(), bound.get(), &error, "service", SERVICE, "data_folder",
                                   _folder.c_str(), nullptr);
        if (error != nullptr) g_error_free(error);
    }

  private:
    std::string _folder;
};

}  // namespace

std::unique_ptr<TokenVault> platform_vault(const std::filesystem::path& data_folder) {
    return std::make_unique<SecretServiceVault>(data_folder);
}

}  // namespace kc::session
