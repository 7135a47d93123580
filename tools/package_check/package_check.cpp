// The installed package, run as a user would run it, against a stand-in cloud:
//   1. offered no newer release, it starts, finds its pictures and its root list beside it
//      (no warning about either in its log) and asks for the latest release (it is packaged);
//   2. offered a newer release that is unsigned or signed with another key, it deletes the
//      download, goes on, signs in from its stored session and opens its relay link;
//   3. offered a newer release signed with the release key, it downloads it, ends without a
//      tray, and the script puts the new program in its place and starts it.
// Usage: package_check INSTALLED_AGENT RELEASE_KEY.pem. Prints what it checked; exit status 1
// when anything failed.
#include "session/token_store.h"
#include "standins/cloud_standin.h"
#include "standins/trickler.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <cstdio>
#include <thread>

using namespace std::chrono_literals;
using kc::standins::HttpStandIn;
using kc::standins::Reply;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

// Signs with the key in `pem_path`, or with a fresh key of its own when the path is empty.
std::string sign(const std::string& pem_path, const std::string& data) {
    EVP_PKEY* key = nullptr;
    if (pem_path.empty()) {
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(kctx);
        EVP_PKEY_keygen(kctx, &key);
        EVP_PKEY_CTX_free(kctx);
    } else if (FILE* f = std::fopen(pem_path.c_str(), "r")) {
        key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
    }
    if (key == nullptr) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    const bool ok =
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok ? sig : std::string();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: package_check INSTALLED_AGENT RELEASE_KEY.pem\n");
        return 2;
    }
    const std::filesystem::path agent = argv[1];
    const std::string key = argv[2];
    kc::test::TempDir home, tmp;
    const auto marker = tmp / "new-release-ran";
    const std::string program = "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n";
    const std::string signature = sign(key, program);
    check(signature.size() == 64, "the new release is signed with " + key);

    kc::standins::CloudStandIn cloud;
    cloud.reply("/dl/kestrune-connect", Reply{.status = 200, .body = program});
    cloud.reply("/dl/kestrune-connect.sig", Reply{.status = 200, .body = signature});
    cloud.reply("/dl/unsigned", Reply{.status = 200, .body = program});
    cloud.reply("/dl/foreign", Reply{.status = 200, .body = program});
    cloud.reply("/dl/foreign.sig", Reply{.status = 200, .body = sign("", program)});
    auto offer = [&](const std::string& version, const std::string& path = "/dl/kestrune-connect") {
        cloud.reply("/api/system/releases/latest",
                    Reply::json(200, R"({"product": "connect", "version": ")" + version +
                                         R"(", "download_url": ")" + cloud.base_url() + path +
                                         R"("})"));
    };
    auto update_folders = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
            if (e.path().filename().string().rfind("kestrune-update-", 0) == 0) ++n;
        return n;
    };
    const auto folder = home.path() / "KestruneConnect";
    std::filesystem::create_directories(folder);
    kc::test::write_file(folder / "config.json", R"({"api_base": ")" + cloud.base_url() + R"("})");
    const auto log = folder / "connect.log";
    const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                                 {"TMPDIR", tmp.path().string()},
                                                 {"QT_QPA_PLATFORM", "offscreen"}};

    // 1. The same version on offer: the agent runs as installed.
    offer("1.0.5");
    {
        kc::test::Child run(agent.string(), env, {"DISPLAY", "WAYLAND_DISPLAY"});
        check(run.started(), "the installed agent starts: " + agent.string());
        check(wait_until([&] { return !cloud.requests_to("/api/system/releases/latest").empty(); },
                         20s),
              "it asks for the latest release (a packaged run)");
        std::this_thread::sleep_for(2s);
        const std::string text = kc::test::read_file(log);
        check(text.find("Immagine di sfondo non leggibile") == std::string::npos,
              "its pictures are found beside it");
        check(text.find("Certificati radice non caricati") == std::string::npos,
              "its root list is found beside it");
        check(cloud.requests_to("/dl/kestrune-connect").empty(), "no download for the same version");
        run.signal(SIGTERM);
        const auto status = run.wait_for(10s);
        check(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0, "it stops on SIGTERM");
    }

    // 1b. A release service that trickles its answer: the check ends at its limit, and a quit
    //     signal during it ends the agent at once (no tray, no window, nothing started).
    {
        kc::standins::Trickler trickle(std::chrono::milliseconds(100));
        kc::test::write_file(folder / "config.json", R"({"api_base": "http://127.0.0.1:)" +
                                                         std::to_string(trickle.port()) + R"("})");
        kc::test::Child run(agent.string(), env, {"DISPLAY", "WAYLAND_DISPLAY"});
        check(wait_until([&] { return trickle.requests() > 0; }, 20s),
              "the release check reaches a service that trickles");
        std::this_thread::sleep_for(500ms);
        const auto t0 = std::chrono::steady_clock::now();
        run.signal(SIGTERM);
        const auto status = run.wait_for(10s);
        const auto took = std::chrono::steady_clock::now() - t0;
        check(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && took < 2s,
              "SIGTERM during the release check ends the agent at once (" +
                  std::to_string(
                      std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                  " ms)");
        kc::test::write_file(folder / "config.json",
                             R"({"api_base": ")" + cloud.base_url() + R"("})");
    }

    // 2. A newer release that does not verify: deleted, and the agent goes on to its relay link.
    cloud.accept_refresh_token("rt-package", "op@kestrune.it");
    auto vault = kc::session::platform_vault(folder);
    for (const char* bad : {"/dl/unsigned", "/dl/foreign"}) {
        offer("9.9.9", bad);
        vault->save_refresh_token("rt-package");
        const std::size_t links = cloud.relay_count();
        const std::string original = kc::test::read_file(agent);
        kc::test::Child run(agent.string(), env, {"DISPLAY", "WAYLAND_DISPLAY"});
        check(cloud.wait_relay_count(links + 1, 30s),
              std::string("offered 9.9.9 at ") + bad + ", it goes on and opens its relay link");
        check(!cloud.requests_to(bad).empty(), std::string("after downloading ") + bad);
        check(update_folders() == 0, "which it deleted");
        check(kc::test::read_file(agent) == original, "and the installed program is unchanged");
        run.signal(SIGTERM);
        const auto status = run.wait_for(10s);
        check(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0, "it stops on SIGTERM");
    }
    vault->clear_refresh_token();

    // 3. A newer signed release: the agent replaces itself and the new program runs in its place.
    offer("9.9.9");
    struct stat before {};
    ::stat(agent.c_str(), &before);
    {
        kc::test::Child run(agent.string(), env, {"DISPLAY", "WAYLAND_DISPLAY"});
        const auto status = run.wait_for(30s);
        check(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0,
              "offered 9.9.9, the agent ends by itself once the update has started");
    }
    check(wait_until([&] { return std::filesystem::exists(marker); }, 20s),
          "the new release ran");
    check(kc::test::read_file(agent) == program, "the installed program is the downloaded one");
    struct stat after {};
    ::stat(agent.c_str(), &after);
    check((after.st_mode & 0777) == (before.st_mode & 0777), "with the installed file's mode");
    check(kc::test::read_file(marker) == agent.string() + "\n", "started from the installed path");
    check(wait_until([&] { return update_folders() == 0; }, 5s),
          "the download and the script are gone");
    const std::string text = kc::test::read_file(log);
    check(text.find("Update avviato: il processo si riavvia sulla versione 9.9.9") !=
              std::string::npos,
          "the log says the update started");
    // The closing line of a normal stop is not written after an update has started.
    const auto started_at = text.rfind("Nuova versione 9.9.9 disponibile");
    check(started_at != std::string::npos &&
              text.find("Kestrune Connect chiuso", started_at) == std::string::npos &&
                  text.find("Area di notifica disponibile", started_at) == std::string::npos,
          "and no tray or closing line follows it");
    std::printf("%s\n", failures == 0 ? "package check passed" : "package check FAILED");
    return failures == 0 ? 0 : 1;
}
