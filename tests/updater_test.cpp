// The start-up self-update against a stand-in release service: what is offered, what is
// downloaded, what is verified and deleted, and the script that swaps the executable.
#include "update/updater.h"
#include "base/scripts.h"

#include "net/proxy.h"
#include "standins/http_standin.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using kc::standins::HttpStandIn;
using kc::standins::Reply;
using kc::test::TempDir;

namespace {

// A throw-away Ed25519 key pair: the public half as the build setting spells it.
struct SigningKey {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::string public_b64;

    SigningKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* k = nullptr;
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &k);
        key.reset(k);
        unsigned char raw[32];
        std::size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(k, raw, &n);
        unsigned char b64[64] = {};
        EVP_EncodeBlock(b64, raw, 32);
        public_b64 = reinterpret_cast<char*>(b64);
    }
    std::string sign(const std::string& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        std::string sig(64, '\0');
        std::size_t n = sig.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        return sig;
    }
};

struct UpdateFixture {
    SigningKey release_key, other_key;
    HttpStandIn cloud;
    TempDir temp;
    std::vector<std::filesystem::path> started;  // scripts the starter was given
    const std::string program = "#!/bin/sh\necho new release\n";

    UpdateFixture() {
        cloud.reply("/dl/good", Reply{.status = 302, .headers = {{"Location", "/files/good"}}});
        cloud.reply("/files/good", Reply{.status = 200, .body = program});
        cloud.reply("/dl/good.sig", Reply{.status = 200, .body = release_key.sign(program)});
        cloud.reply("/dl/unsigned", Reply{.status = 200, .body = program});
        cloud.reply("/dl/foreign", Reply{.status = 200, .body = program});
        cloud.reply("/dl/foreign.sig", Reply{.status = 200, .body = other_key.sign(program)});
        cloud.reply("/dl/tampered", Reply{.status = 200, .body = program + "rm -rf ~\n"});
        cloud.reply("/dl/tampered.sig", Reply{.status = 200, .body = release_key.sign(program)});
        cloud.reply("/dl/missing", Reply{.status = 302, .headers = {{"Location", "/nowhere"}}});
        cloud.reply("/dl/short", Reply{.status = 200, .body = program, .cut_after = 5});
    }
    void offer(const std::string& body) {
        cloud.reply("/api/system/releases/latest", Reply::json(200, body));
    }
    void offer_download(const std::string& version, const std::string& path) {
        offer(R"({"product": "connect", "version": ")" + version + R"(", "download_url": ")" +
              cloud.base_url() + path + R"("})");
    }
    kc::update::Settings settings() {
        kc::update::Settings s;
        s.mode = kc::RunMode::Packaged;
        s.agent_version = "1.0.5";
        s.public_key = release_key.public_b64;
        s.temp_root = temp.path();
        s.exe = temp.path() / "installed" / "kestrune-connect";
        std::filesystem::create_directories(s.exe.parent_path());
        s.pid = 4242;
        s.start_script = [this](const std::filesystem::path& p) { started.push_back(p); };
        return s;
    }
    bool check(const kc::update::Settings& s) {
        kc::net::HttpClient http(nullptr);
        return kc::update::check_and_update(cloud.base_url(), http, s);
    }
    std::size_t downloads() const {
        std::size_t n = 0;
        for (const auto& r : cloud.requests())
            if (r.path.rfind("/dl/", 0) == 0) ++n;
        return n;
    }
    // What is left in the temporary folder besides the fake installation.
    std::vector<std::string> left_behind() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(temp.path()))
            if (e.path().string().find("/installed") == std::string::npos)
                out.push_back(e.path().lexically_relative(temp.path()).string());
        return out;
    }
};

}  // namespace

TEST(Updater, VersionsCompareByTheirIntegers) {
    using V = std::vector<std::int64_t>;
    struct Case {
        const char* text;
        V parsed;
    };
    for (const Case& c :
         {Case{"1.0.5", {1, 0, 5}}, Case{" v1.0.10 ", {1, 0, 10}}, Case{"vv2", {2}},
          Case{"1.0.5.0", {1, 0, 5, 0}}, Case{"1.0.6-beta", {0}}, Case{"V1.0.6", {0}},
          Case{"1..2", {0}}, Case{"", {0}}, Case{"1.0.", {0}}, Case{"+1.0", {0}}})
        EXPECT_EQ(kc::update::_parse(std::string_view(c.text)), c.parsed) << c.text;
    EXPECT_EQ(kc::update::_parse(boost::json::value(7)), V{0});  // not text
    EXPECT_TRUE(kc::update::is_newer("1.0.10", "1.0.9"));
    EXPECT_TRUE(kc::update::is_newer("v1.0.6", "1.0.5"));
    EXPECT_TRUE(kc::update::is_newer("1.0.5.0", "1.0.5"));
    EXPECT_FALSE(kc::update::is_newer("v1.0.5", "1.0.5"));
    EXPECT_FALSE(kc::update::is_newer("1.0.6-beta", "1.0.5"));

    for (const char* ok : {"1.0.6", "v2", "10.20.30.40"})
        EXPECT_TRUE(kc::update::fits_file_name(ok)) << ok;
    for (const char* bad : {"", "v", "1..2", ".1", "1.", "vv1", "1.0.6-beta", "1/../../x", "1 .2"})
        EXPECT_FALSE(kc::update::fits_file_name(bad)) << bad;
}

TEST(Updater, OnlyANewerSignedReleaseIsInstalledAndNothingElseIsFetched) {
    UpdateFixture f;
    struct Case {
        const char* name;
        std::string offer;
        std::size_t downloads;  // requests to the download paths
    };
    const std::string base = f.cloud.base_url();
    const Case cases[] = {
        {"same version",
         R"({"product": "connect", "version": "1.0.5", "download_url": ")" + base + R"(/dl/good"})",
         0},
        {"same with v",
         R"({"product": "connect", "version": "v1.0.5", "download_url": ")" + base +
             R"(/dl/good"})",
         0},
        {"beta",
         R"({"product": "connect", "version": "1.0.6-beta", "download_url": ")" + base +
             R"(/dl/good"})",
         0},
        {"no version", R"({"product": "connect", "download_url": ")" + base + R"(/dl/good"})", 0},
        {"version not text",
         R"({"product": "connect", "version": 2, "download_url": ")" + base + R"(/dl/good"})", 0},
        {"other product",
         R"({"product": "studio", "version": "9.0", "download_url": ")" + base + R"(/dl/good"})",
         0},
        {"no product", R"({"detail": "Not Found"})", 0},
        {"not an object", R"(["connect"])", 0},
        {"not JSON", "<html>", 0},
        {"no address", R"({"product": "connect", "version": "1.0.6", "download_url": ""})", 0},
        {"unfit for a file name",
         R"({"product": "connect", "version": "9/../../x", "download_url": ")" + base +
             R"(/dl/good"})",
         0},
        {"404 after a redirect",
         R"({"product": "connect", "version": "1.0.6", "download_url": ")" + base +
             R"(/dl/missing"})",
         1},
        {"stops half-way",
         R"({"product": "connect", "version": "1.0.6", "download_url": ")" + base +
             R"(/dl/short"})",
         1},
        {"unsigned",
         R"({"product": "connect", "version": "1.0.6", "download_url": ")" + base +
             R"(/dl/unsigned"})",
         2},
        {"another key",
         R"({"product": "connect", "version": "1.0.6", "download_url": ")" + base +
             R"(/dl/foreign"})",
         2},
        {"changed after signing",
         R"({"product": "connect", "version": "1.0.6", "download_url": ")" + base +
             R"(/dl/tampered"})",
         2},
    };
    for (const Case& c : cases) {
        const std::size_t before = f.downloads();
        f.offer(c.offer);
        EXPECT_FALSE(f.check(f.settings())) << c.name;
        EXPECT_EQ(f.downloads() - before, c.downloads) << c.name;
        EXPECT_TRUE(f.started.empty()) << c.name;
        // A rejected or failed download is deleted with its folder.
        EXPECT_EQ(f.left_behind(), std::vector<std::string>{}) << c.name;
    }
    // The release request: the product named, no credentials.
    const auto asked = f.cloud.requests_to("/api/system/releases/latest");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].target, "/api/system/releases/latest?product=connect");
    EXPECT_FALSE(asked[0].header("Authorization").has_value());

    // A development run asks nothing.
    auto dev = f.settings();
    dev.mode = kc::RunMode::Development;
    f.offer_download("1.0.6", "/dl/good");
    const std::size_t requests = f.cloud.requests().size();
    EXPECT_FALSE(f.check(dev));
    EXPECT_EQ(f.cloud.requests().size(), requests);

    // A build without the key never downloads, even a good release.
    auto keyless = f.settings();
    keyless.public_key.clear();
    EXPECT_FALSE(f.check(keyless));
    EXPECT_EQ(f.cloud.requests().size(), requests + 1);

    // The good one: followed through its redirect, verified, and the script started.
    EXPECT_TRUE(f.check(f.settings()));
    ASSERT_EQ(f.started.size(), 1u);
    const auto folder = f.started[0].parent_path();
    EXPECT_EQ(folder.parent_path(), f.temp.path());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // a private folder, made fresh
    EXPECT_EQ(kc::test::read_file(folder / "kestrune-connect-1.0.6"), f.program);
    EXPECT_EQ(kc::test::read_file(f.started[0]),
              kc::update::posix_script(4242, folder / "kestrune-connect-1.0.6", f.settings().exe,
                                       folder));
    // A second start makes a folder of its own beside the first.
    EXPECT_TRUE(f.check(f.settings()));
    ASSERT_EQ(f.started.size(), 2u);
    EXPECT_NE(f.started[1].parent_path(), folder);
}

TEST(Updater, TheReleaseCheckAndItsDownloadGoThroughTheProxy) {
    kc::test::TinyProxy proxy;
    UpdateFixture f;
    f.offer_download("1.0.6", "/dl/good");
    const std::string proxy_url = proxy.url();
    auto settings = std::make_shared<const kc::net::ProxySettings>(kc::net::ProxySettings::choose(
        std::nullopt,
        [&](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "HTTP_PROXY") return proxy_url;
            return std::nullopt;
        },
        std::nullopt, nullptr));
    kc::net::HttpClient http(nullptr, settings);
    EXPECT_TRUE(kc::update::check_and_update(f.cloud.base_url(), http, f.settings()));
    ASSERT_EQ(f.started.size(), 1u);
    EXPECT_EQ(kc::test::read_file(f.started[0].parent_path() / "kestrune-connect-1.0.6"),
              f.program);
    // The check, the redirected download and its signature: each went through the proxy.
    const std::string get = "GET " + f.cloud.base_url();
    for (const std::string path : {"/api/system/releases/latest?product=connect", "/dl/good",
                                   "/files/good", "/dl/good.sig"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(proxy.requests_naming(get + path + " HTTP/1.1"), 1u);
    }
}

TEST(Updater, TheScriptWaitsForTheAgentThenSwapsTheExecutableAndCleansUp) {
    TempDir temp;
    // Paths with a space and a quote: the script must keep them whole.
    const auto install = temp / "Kestrune Connect's";
    std::filesystem::create_directories(install);
    const auto exe = install / "kestrune-connect";
    kc::test::write_file(exe, "old");
    ::chmod(exe.c_str(), 0750);
    const auto folder = temp / "update";
    std::filesystem::create_directories(folder);
    const auto marker = temp / "ran";
    const std::string program = "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n";
    const auto download = folder / "kestrune-connect-1.0.6";
    kc::test::write_file(download, program);

    // The "agent": a child that lives for a moment.
    const pid_t agent = ::fork();
    if (agent == 0) {
        ::usleep(1200 * 1000);
        ::_exit(0);
    }
    const auto script = folder / "kestrune_connect_update.sh";
    kc::test::write_file(script, kc::update::posix_script(agent, download, exe, folder));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kc::update::settings_for_this_process(kc::RunMode::Development).pid, ::getpid());
    // The platform's own starter: sh in a session of its own, not waited for.
    ASSERT_NO_THROW(kc::scripts::start_detached(script));
    // While the agent lives, nothing is replaced.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(kc::test::read_file(exe), "old");
    int st = 0;
    ::waitpid(agent, &st, 0);  // the agent ends; the script, reaped or not, sees it gone
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The new program is started before the script removes the download, itself and the
    // folder: done when both have happened.
    while ((!std::filesystem::exists(marker) || std::filesystem::exists(folder)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(kc::test::read_file(exe), program);
    struct stat info {};
    ASSERT_EQ(::stat(exe.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u);  // the installed file's mode is kept
    EXPECT_EQ(kc::test::read_file(marker), exe.string() + "\n");  // the new program ran
    EXPECT_FALSE(std::filesystem::exists(download));
    EXPECT_FALSE(std::filesystem::exists(script));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(std::filesystem::exists(exe.string() + ".update"));
}

TEST(Updater, TheSignatureIsFetchedAsTheDownloadIsBehindRedirectsAndBesideAQuery) {
    struct Case {
        const char* url;
        std::optional<std::string> sig;
    };
    const Case cases[] = {
        {"https://r.example/dl/kc-1.0.6", "https://r.example/dl/kc-1.0.6.sig"},
        {"https://r.example/dl/kc?token=a%2Fb&x=1", "https://r.example/dl/kc.sig?token=a%2Fb&x=1"},
        {"https://r.example/dl/kc#part", "https://r.example/dl/kc.sig#part"},
        {"https://r.example/", std::nullopt},
        {"not an address", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(kc::update::signature_url(c.url), c.sig) << c.url;

    // Release hosting that redirects both files, and a signed link whose query names the file.
    UpdateFixture f;
    const std::string signature = f.release_key.sign(f.program);
    f.cloud.reply("/dl/hosted", Reply{.status = 302, .headers = {{"Location", "/store/a1"}}});
    f.cloud.reply("/store/a1", Reply{.status = 200, .body = f.program});
    f.cloud.reply("/dl/hosted.sig",
                  Reply{.status = 302, .headers = {{"Location", "/store/a1-sig"}}});
    f.cloud.reply("/store/a1-sig", Reply{.status = 200, .body = signature});
    f.offer_download("1.0.6", "/dl/hosted");
    EXPECT_TRUE(f.check(f.settings()));
    EXPECT_EQ(f.started.size(), 1u);
    EXPECT_EQ(f.cloud.requests_to("/store/a1-sig").size(), 1u);

    f.cloud.reply("/dl/signed", Reply{.status = 200, .body = f.program});
    f.cloud.reply("/dl/signed.sig", Reply{.status = 200, .body = signature});
    f.offer_download("1.0.7", "/dl/signed?token=abc");
    EXPECT_TRUE(f.check(f.settings()));
    EXPECT_EQ(f.started.size(), 2u);
    const auto asked = f.cloud.requests_to("/dl/signed.sig");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].target, "/dl/signed.sig?token=abc");
    // Nothing of the signatures stays behind but the staged download of each.
    for (const auto& left : f.left_behind())
        EXPECT_EQ(left.find(".sig"), std::string::npos) << left;
}

TEST(Updater, AnInstallThisProcessCannotWriteIsNeverOfferedTheDownload) {
    // A system-wide install: the folder of the executable is read-only for this process (a
    // read-only bind mount in the test's own mount namespace: root ignores permissions).
    UpdateFixture f;
    const auto s = f.settings();
    const auto folder = s.exe.parent_path();
    ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0)
        << "run through scripts/isolated.sh (a mount namespace of its own)";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{folder.string()};
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0);
    ASSERT_FALSE(std::ofstream(folder / "x").good()) << "the folder is still writable";
    f.offer_download("1.0.6", "/dl/good");
    EXPECT_FALSE(f.check(s));
    EXPECT_EQ(f.downloads(), 0u);
    EXPECT_TRUE(f.started.empty());
    EXPECT_EQ(f.left_behind(), std::vector<std::string>{});
}

TEST(Updater, AVersionWhoseInstallFailedIsTriedAgainOnlyAfterADay) {
    UpdateFixture f;
    auto s = f.settings();
    s.data_dir = f.temp.path() / "data";
    std::filesystem::create_directories(s.data_dir);
    f.offer_download("1.0.6", "/dl/good");
    ASSERT_TRUE(f.check(s));
    ASSERT_EQ(f.started.size(), 1u);
    const auto record = s.data_dir / kc::update::ATTEMPT_FILE;
    ASSERT_TRUE(std::filesystem::exists(record));
    const std::size_t downloads = f.downloads();
    // The script's swap failed and this version started again: the same release is offered.
    EXPECT_FALSE(f.check(s));
    EXPECT_EQ(f.downloads(), downloads);
    EXPECT_EQ(f.started.size(), 1u);
    // A newer one than the failed one is tried at once.
    f.offer_download("1.0.7", "/dl/good");
    EXPECT_TRUE(f.check(s));
    EXPECT_EQ(f.started.size(), 2u);
    // A day on, the failed version is tried again.
    f.offer_download("1.0.7", "/dl/good");
    const auto two_days_ago = std::chrono::duration_cast<std::chrono::seconds>(
        (std::chrono::system_clock::now() - std::chrono::hours(48)).time_since_epoch());
    kc::test::write_file(record, R"({"version": "1.0.7", "tried_at": )" +
                                     std::to_string(two_days_ago.count()) + "}");
    EXPECT_TRUE(f.check(s));
    EXPECT_EQ(f.started.size(), 3u);
    // A record that is not one (cut off, other types) is ignored.
    kc::test::write_file(record, R"({"version": 107, "tried_at": "x")");
    EXPECT_TRUE(f.check(s));
    EXPECT_EQ(f.started.size(), 4u);
}

// An install IT updates (per machine): the offered release is told of, once a day in the log
// however often the agent starts, and never fetched; an older or unconfirmed one is no offer.
TEST(Updater, APerMachineInstallOnlyTellsOfTheOfferOnceADay) {
    UpdateFixture f;
    auto s = f.settings();
    s.data_dir = f.temp.path() / "data";
    std::filesystem::create_directories(s.data_dir);
    kc::net::HttpClient http(nullptr);
    f.offer_download("1.0.6", "/dl/good");
    bool told = false;
    EXPECT_EQ(kc::update::report_newer_release(f.cloud.base_url(), http, s, &told), "1.0.6");
    EXPECT_TRUE(told);
    EXPECT_EQ(kc::update::report_newer_release(f.cloud.base_url(), http, s, &told), "1.0.6");
    EXPECT_FALSE(told) << "told twice the same day";
    f.offer_download("1.0.7", "/dl/good");
    EXPECT_EQ(kc::update::report_newer_release(f.cloud.base_url(), http, s, &told), "1.0.7");
    EXPECT_TRUE(told) << "a newer offer is news";
    EXPECT_EQ(f.downloads(), 0u);
    EXPECT_TRUE(f.started.empty());
    f.offer_download("1.0.5", "/dl/good");
    EXPECT_EQ(kc::update::report_newer_release(f.cloud.base_url(), http, s, &told), std::nullopt);
    f.offer(R"({"version": "9.0.0", "download_url": "http://x/dl/good"})");
    EXPECT_EQ(kc::update::report_newer_release(f.cloud.base_url(), http, s, &told), std::nullopt);
}

TEST(Updater, WhenTheSwapFailsTheScriptStartsTheCurrentVersionAgain) {
    // The staged copy cannot be made (its name is one too long for the file system), as a
    // folder that is not the user's to write would refuse it; this holds even for root.
    TempDir temp;
    const auto install = temp / "system";
    std::filesystem::create_directories(install);
    const auto exe = install / std::string(250, 'k');
    const auto marker = temp / "ran";
    kc::test::write_file(exe, "#!/bin/sh\necho old > '" + marker.string() + "'\n");
    ::chmod(exe.c_str(), 0755);
    const auto folder = temp / "update";
    std::filesystem::create_directories(folder);
    const auto download = folder / "kestrune-connect-1.0.6";
    kc::test::write_file(download, "#!/bin/sh\necho new > '" + marker.string() + "'\n");
    const auto script = folder / "kestrune_connect_update.sh";
    kc::test::write_file(script, kc::update::posix_script(999999, download, exe, folder));
    ASSERT_NO_THROW(kc::scripts::start_detached(script));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((!std::filesystem::exists(marker) || std::filesystem::exists(folder)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(kc::test::read_file(marker), "old\n");
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(Updater, TheWindowsScriptIsByteExactAndRefusesPathsOutsideAscii) {
    const auto text = kc::update::windows_script(
        812, "C:\\Users\\op\\AppData\\Local\\Temp\\kestrune-update-1a2b\\KestruneConnect-1.0.6.exe",
        "C:\\Program Files\\Kestrune\\KestruneConnect.exe");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "@echo off\r\n"
              ":wait\r\n"
              "timeout /t 1 /nobreak >nul\r\n"
              "tasklist /FI \"PID eq 812\" 2>nul | find \"812\" >nul && goto wait\r\n"
              "move /y \"C:\\Program Files\\Kestrune\\KestruneConnect.exe.update\" "
              "\"C:\\Program Files\\Kestrune\\KestruneConnect.exe\" >nul || "
              "del \"C:\\Program Files\\Kestrune\\KestruneConnect.exe.update\" >nul 2>&1\r\n"
              "start \"\" \"C:\\Program Files\\Kestrune\\KestruneConnect.exe\"\r\n"
              "del "
              "\"C:\\Users\\op\\AppData\\Local\\Temp\\kestrune-update-1a2b\\KestruneConnect-1.0.6."
              "exe\" >nul 2>&1\r\n"
              "(goto) 2>nul & del \"%~f0\" & rd "
              "\"C:\\Users\\op\\AppData\\Local\\Temp\\kestrune-update-1a2b\"\r\n");
    EXPECT_FALSE(kc::update::windows_script(1, "C:\\Users\\Jos\xc3\xa8\\new.exe", "C:\\a.exe"));
    EXPECT_FALSE(kc::update::windows_script(1, "C:\\Temp\\new.exe", "C:\\100%\\a.exe"));
}

TEST(Updater, Ed25519SignaturesAreCheckedAgainstTheBuildKey) {
    SigningKey key, other;
    const std::string data = "release bytes";
    EXPECT_EQ(kc::update::verify_ed25519(data, key.sign(data), key.public_b64), "");
    EXPECT_NE(kc::update::verify_ed25519(data, other.sign(data), key.public_b64), "");
    EXPECT_NE(kc::update::verify_ed25519(data + "!", key.sign(data), key.public_b64), "");
    EXPECT_NE(kc::update::verify_ed25519(data, key.sign(data).substr(0, 63), key.public_b64), "");
    EXPECT_NE(kc::update::verify_ed25519(data, key.sign(data), "not a key"), "");
    EXPECT_NE(kc::update::verify_ed25519(data, key.sign(data), ""), "");
}
