#include "base/assets.h"
#include "base/config.h"
#include "base/files.h"
#include "base/instance_lock.h"
#include "base/policy.h"
#include "build_settings.h"
#include "json/wire.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <atomic>
#include <map>
#include <regex>
#include <thread>

namespace cfg = kc::config;
using kc::test::read_file;
using kc::test::TempDir;
using kc::test::write_file;

namespace {

std::string wire(const cfg::Record& r) { return kc::json::write(boost::json::value(r)); }

const std::string DEFAULTS_WIRE = std::string(R"({"api_base": ")") + DEFAULT_API_BASE +
                                  R"(", "scan_ports": [8000, 8001, 8002, 8003, 8004, 8005], )"
                                  R"("machine_node_id": ""})";

bool is_uuid4(const std::string& s) {
    static const std::regex re(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(s, re);
}

}  // namespace

TEST(DataFolder, PerPlatform) {
    const std::filesystem::path home = "/home/op";
    auto with = [](std::map<std::string, std::string> vars) {
        return [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    EXPECT_EQ(cfg::data_folder(cfg::Os::Windows, with({{"APPDATA", "C:/Users/op/AppData/Roaming"}}),
                               home),
              std::filesystem::path("C:/Users/op/AppData/Roaming/KestruneConnect"));
    EXPECT_EQ(cfg::data_folder(cfg::Os::Windows, with({}), home), home / "KestruneConnect");
    EXPECT_EQ(cfg::data_folder(cfg::Os::MacOs, with({{"APPDATA", "x"}}), home),
              home / "Library" / "Application Support" / "KestruneConnect");
    EXPECT_EQ(cfg::data_folder(cfg::Os::Other, with({{"APPDATA", "x"}}), home),
              home / "KestruneConnect");

    const auto p = cfg::paths_in("/d");
    EXPECT_EQ(p.CONFIG_PATH, std::filesystem::path("/d/config.json"));
    EXPECT_EQ(p.TOKEN_PATH, std::filesystem::path("/d/relay_token.dat"));
    EXPECT_EQ(p.LOG_PATH, std::filesystem::path("/d/connect.log"));
}

TEST(ConfigLoad, MergesTheFileOverTheDefaults) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nothing: no file at all
        std::string expected;             // wire form of the record
    };
    const std::string base = std::string(R"("api_base": ")") + DEFAULT_API_BASE + "\"";
    const Case cases[] = {
        {"no file", std::nullopt, DEFAULTS_WIRE},
        {"one port", R"({"scan_ports": [8010]})",
         "{" + base + R"(, "scan_ports": [8010], "machine_node_id": ""})"},
        {"extra key after the defaults", R"({"zeta": {"a": 1}, "machine_node_id": "abc"})",
         "{" + base +
             R"(, "scan_ports": [8000, 8001, 8002, 8003, 8004, 8005], "machine_node_id": "abc", "zeta": {"a": 1}})"},
        {"array at the top", "[1, 2]", DEFAULTS_WIRE},
        {"cut off", R"({"api_base": "https://a.b", "scan_ports": [80)", DEFAULTS_WIRE},
        {"byte-order mark", "\xEF\xBB\xBF{\"scan_ports\": [1]}", DEFAULTS_WIRE},
        {"not JSON", "api_base=x", DEFAULTS_WIRE},
        {"empty file", "", DEFAULTS_WIRE},
        {"wrong types used as found", R"({"api_base": 5, "scan_ports": "x"})",
         R"({"api_base": 5, "scan_ports": "x", "machine_node_id": ""})"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir / "config.json";
        if (c.file) write_file(file, *c.file);
        EXPECT_EQ(wire(cfg::load_from(file)), c.expected) << c.name;
        // Loading never writes.
        EXPECT_EQ(std::filesystem::exists(file), c.file.has_value()) << c.name;
        if (c.file) {
            EXPECT_EQ(read_file(file), *c.file) << c.name;
        }
    }
}

TEST(ConfigSave, ExactLayout) {
    TempDir dir;
    const auto file = dir / "config.json";
    write_file(
        file,
        R"({"api_base": "https://k\u00e9.example", "scan_ports": [], "x": {}, "y": [1, {"z": "\ud83d\ude00"}]})");
    const auto saved = cfg::load_from(file);
    cfg::save_to(saved, file);
    EXPECT_EQ(read_file(file),
              "{\n"
              "  \"api_base\": \"https://k\\u00e9.example\",\n"
              "  \"scan_ports\": [],\n"
              "  \"machine_node_id\": \"\",\n"
              "  \"x\": {},\n"
              "  \"y\": [\n"
              "    1,\n"
              "    {\n"
              "      \"z\": \"\\ud83d\\ude00\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // What was saved loads back to the same record.
    EXPECT_EQ(wire(cfg::load_from(file)), wire(saved));
}

TEST(NodeId, GeneratedOnceAndSaved) {
    for (const char* content : {"", R"({"machine_node_id": ""})", R"({"machine_node_id": null})",
                                R"({"machine_node_id": 0})", R"({"machine_node_id": false})",
                                R"({"machine_node_id": []})", "[1]", "\xEF\xBB\xBF{}"}) {
        TempDir dir;
        const auto file = dir / "config.json";
        if (*content) write_file(file, content);
        auto record = cfg::load_from(file);
        const std::string id = cfg::machine_node_id(record, file);
        EXPECT_TRUE(is_uuid4(id)) << id;
        // The whole merged record is written, defaults included, and the id survives a reload.
        auto reloaded = cfg::load_from(file);
        EXPECT_EQ(wire(reloaded), wire(record)) << content;
        EXPECT_EQ(cfg::machine_node_id(reloaded, file), id);
        EXPECT_NE(read_file(file).find("\"scan_ports\": [\n    8000,"), std::string::npos);
    }
}

TEST(NodeId, ExistingValueIsUsedUnchanged) {
    TempDir dir;
    const auto file = dir / "config.json";
    write_file(file, R"({"machine_node_id": "LINE 2/A"})");
    auto record = cfg::load_from(file);
    EXPECT_EQ(cfg::machine_node_id(record, file), "LINE 2/A");
    EXPECT_EQ(read_file(file), R"({"machine_node_id": "LINE 2/A"})");  // not rewritten

    write_file(file, R"({"machine_node_id": 42})");
    record = cfg::load_from(file);
    EXPECT_EQ(cfg::machine_node_id(record, file), "42");
}

TEST(NodeId, FailedSaveReachesTheCallerAndKeepsTheIdInMemory) {
    TempDir dir;
    write_file(dir / "plainfile", "x");
    const auto file = dir / "plainfile" / "config.json";  // its folder is a file
    auto record = cfg::defaults();
    EXPECT_THROW(cfg::machine_node_id(record, file), std::system_error);
    const std::string kept = std::string(record.at("machine_node_id").as_string());
    EXPECT_TRUE(is_uuid4(kept));
    // The next node of the same process uses the same id and tries the save again.
    EXPECT_THROW(cfg::machine_node_id(record, file), std::system_error);
    EXPECT_EQ(std::string(record.at("machine_node_id").as_string()), kept);
    std::filesystem::remove(dir / "plainfile");
    std::filesystem::create_directory(dir / "plainfile");
    EXPECT_EQ(cfg::machine_node_id(record, file), kept);
    auto reloaded = cfg::load_from(file);
    EXPECT_EQ(std::string(reloaded.at("machine_node_id").as_string()), kept);
}

TEST(NodeId, UuidsAreRandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto id = cfg::new_uuid4();
        EXPECT_TRUE(is_uuid4(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_FALSE(cfg::machine_node_name().empty());
}

TEST(ReplaceFile, WholeOrNotAtAllAndNoTemporaryLeft) {
    TempDir dir;
    const auto file = dir / "relay_token.dat";
    write_file(file, "old contents, longer than the new");
    kc::files::replace_file(file, std::string("new\0bytes", 9));
    EXPECT_EQ(read_file(file), std::string("new\0bytes", 9));
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(entries(), (std::vector<std::string>{"relay_token.dat"}));

    // The temporary file cannot be made (no such folder): an error, nothing written.
    EXPECT_THROW(kc::files::replace_file(dir / "missing" / "config.json", "x"), std::system_error);

    // The rename fails (a folder holds the name): nothing is left beside it.
    const auto folder = dir / "taken";
    std::filesystem::create_directories(folder / "inside");
    EXPECT_THROW(kc::files::replace_file(folder, "x"), std::system_error);
    EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));
    EXPECT_EQ(entries(), (std::vector<std::string>{"relay_token.dat", "taken"}));
}

TEST(ReplaceFile, TwoWritersAtOnceNeverLeaveAReaderATornFile) {
    // Two agents started on one data folder both save config.json: every read sees one whole
    // record or the other, and neither save fails for the other's sake.
    TempDir dir;
    const auto file = dir / "config.json";
    const std::string a = "{\"machine_node_id\": \"" + std::string(3000, 'a') + "\"}";
    const std::string b = "{\"machine_node_id\": \"" + std::string(5000, 'b') + "\"}";
    kc::files::replace_file(file, a);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& text) {
        for (int i = 0; i < 150 && !stop; ++i) {
            try {
                kc::files::replace_file(file, text);
            } catch (const std::system_error&) {
                ++failures;
            }
        }
    };
    std::thread w1(writer, a), w2(writer, b);
    int torn = 0, reads = 0, unopened = 0;
    for (; reads < 400; ++reads) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            ++unopened;  // Windows: the name is being replaced this instant
            continue;
        }
        const std::string seen{std::istreambuf_iterator<char>(in), {}};
        if (seen != a && seen != b) ++torn;
    }
    stop = true;
    w1.join();
    w2.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
#if !defined(_WIN32)
    // A rename never fails for a reader here; on Windows a reader holding the file open makes a
    // replace fail for as long as it reads, which the writer's retries may not outlast when the
    // reader never stops (the agent itself reads config.json once, at start-up).
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(unopened, 0);
#endif
}

TEST(Assets, PackagedAndDevelopmentPaths) {
    const std::filesystem::path unpack = "/opt/kc/bin", src = "/src/kc";
    const auto packaged = kc::assets::resolve(kc::RunMode::Packaged, unpack, src);
    EXPECT_EQ(packaged.ICON_ICO, unpack / "Logo_Kestrune.ico");
    EXPECT_EQ(packaged.HERO_IMG, unpack / "auth-hero.png");
    EXPECT_EQ(packaged.LOGO_IMG, unpack / "logo.png");
    const auto dev = kc::assets::resolve(kc::RunMode::Development, unpack, src);
    EXPECT_EQ(dev.ICON_ICO, std::filesystem::path("/src/frontend/public/Logo_Kestrune.ico"));
    EXPECT_EQ(dev.HERO_IMG, src / "assets_img" / "auth-hero.png");
    EXPECT_EQ(dev.LOGO_IMG, src / "assets_img" / "logo.png");
}

TEST(InstanceLock, OneHolderPerFolderAndTheNextTakesItOnceLetGo) {
    TempDir dir;
    auto first = kc::instance::acquire(dir.path(), std::chrono::milliseconds(0));
    ASSERT_TRUE(first);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(kc::instance::acquire(dir.path(), std::chrono::milliseconds(300)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
    // Another folder has a lock of its own.
    TempDir other;
    EXPECT_TRUE(kc::instance::acquire(other.path(), std::chrono::milliseconds(0)));
    // Let go while the next one waits: it gets the lock within its wait.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        first.reset();
    });
    EXPECT_TRUE(kc::instance::acquire(dir.path(), std::chrono::seconds(5)));
    release.join();
}

// Only another agent counts as "already running": a program that merely holds the lock file open
// (a virus scanner, a backup, read-only with full sharing) does not keep the agent from starting.
TEST(InstanceLock, AProgramHoldingTheFileOpenIsNotAnAgent) {
    TempDir dir;
    write_file(dir / kc::instance::LOCK_FILE, "");
#if defined(_WIN32)
    HANDLE reader = CreateFileW((dir / kc::instance::LOCK_FILE).wstring().c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    struct Close {
        HANDLE h;
        ~Close() { CloseHandle(h); }
    } close_reader{reader};
#else
    const int reader = ::open((dir / kc::instance::LOCK_FILE).c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_reader{reader};
#endif
    auto a = kc::instance::try_acquire(dir.path(), std::chrono::milliseconds(0));
    EXPECT_EQ(a.outcome, kc::instance::Acquired::Outcome::Locked) << a.error;
    ASSERT_TRUE(a.lock);
    // A second agent is still refused, after its wait.
    const auto second = kc::instance::try_acquire(dir.path(), std::chrono::milliseconds(200));
    EXPECT_EQ(second.outcome, kc::instance::Acquired::Outcome::HeldByAgent);
    EXPECT_FALSE(second.lock);
}

// A folder where no lock file can be made is told apart from another agent, at once and with
// the system's reason.
TEST(InstanceLock, NoLockPossibleIsNotAnotherAgent) {
    TempDir dir;
    write_file(dir / "not-a-folder", "a file where the data folder should be");
    const auto t0 = std::chrono::steady_clock::now();
    const auto a = kc::instance::try_acquire(dir / "not-a-folder", std::chrono::seconds(5));
    EXPECT_EQ(a.outcome, kc::instance::Acquired::Outcome::NoLock);
    EXPECT_FALSE(a.error.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// A data folder that cannot be written (a read-only mount; on Windows a read-only lock file)
// whose lock file exists: the lock is taken on a read-only open, and still keeps a second agent
// out.
TEST(InstanceLock, AReadOnlyFolderWithItsLockFileIsLocked) {
    TempDir dir;
    const auto folder = dir / "data";
    std::filesystem::create_directories(folder);
    write_file(folder / kc::instance::LOCK_FILE, "");
#if defined(_WIN32)
    const std::wstring file = (folder / kc::instance::LOCK_FILE).wstring();
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    struct Restore {
        std::wstring f;
        ~Restore() { SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_NORMAL); }
    } restore{file};
#else
    if (std::getenv("KC_ISOLATED") == nullptr)
        GTEST_SKIP() << "needs the mount namespace of scripts/isolated.sh";
    ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    struct Unmount {
        std::filesystem::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{folder};
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0)
        << std::strerror(errno);
    // Read-only indeed, for root as well.
    EXPECT_LT(::open((folder / "probe").c_str(), O_RDWR | O_CREAT, 0600), 0);
    EXPECT_EQ(errno, EROFS);
#endif
    auto a = kc::instance::try_acquire(folder, std::chrono::milliseconds(0));
    EXPECT_EQ(a.outcome, kc::instance::Acquired::Outcome::Locked) << a.error;
    EXPECT_EQ(kc::instance::try_acquire(folder, std::chrono::milliseconds(0)).outcome,
              kc::instance::Acquired::Outcome::HeldByAgent);
    a.lock.reset();
#if !defined(_WIN32)
    // Without its lock file, such a folder has no lock at all: named, not "already running".
    std::filesystem::path empty = dir / "empty";
    std::filesystem::create_directories(empty);
    ASSERT_EQ(::mount(empty.c_str(), empty.c_str(), nullptr, MS_BIND, nullptr), 0);
    Unmount unmount_empty{empty};
    ASSERT_EQ(::mount(nullptr, empty.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0);
    const auto none = kc::instance::try_acquire(empty, std::chrono::milliseconds(500));
    EXPECT_EQ(none.outcome, kc::instance::Acquired::Outcome::NoLock);
    EXPECT_NE(none.error.find("Read-only"), std::string::npos) << none.error;
#endif
}

// Temporary files a crash left between writing and renaming are removed at start; one being
// written now (young) and files that only look alike are left.
TEST(Files, StaleTemporariesAreRemovedAndNothingElse) {
    TempDir dir;
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : {"config.json.tmp-0123456789ab", "status.json.tmp-ffffffffffff"}) {
        write_file(dir / name, "{}");
        std::filesystem::last_write_time(dir / name, old_time);
    }
    write_file(dir / "config.json.tmp-aaaaaaaaaaaa", "being written");  // young
    for (const char* name : {"notes.tmp-xyz", "config.json.tmp-0123456789", "config.json"}) {
        write_file(dir / name, "kept");
        std::filesystem::last_write_time(dir / name, old_time);
    }
    EXPECT_EQ(kc::files::remove_stale_temporaries(dir.path(), std::chrono::seconds(60)), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp-0123456789ab"));
    EXPECT_FALSE(std::filesystem::exists(dir / "status.json.tmp-ffffffffffff"));
    for (const char* name : {"config.json.tmp-aaaaaaaaaaaa", "notes.tmp-xyz",
                             "config.json.tmp-0123456789", "config.json"})
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}

// The machine settings the MSI hands over: only the three names, usable values, each once; an
// empty value is one not given; anything else refuses the whole line, so a typo in a property
// fails the install instead of leaving the PC without the setting.
TEST(MachinePolicyArguments, WhatIsWrittenAndWhatIsRefused) {
    using kc::policy::parse_policy_args;
    const auto w =
        parse_policy_args({"ApiBase=https://cloud.example.com/", "Proxy=", "RemoteCommands=deny"});
    EXPECT_FALSE(w.remove);
    ASSERT_EQ(w.values.size(), 2u);
    EXPECT_EQ(w.values[0],
              (std::pair<std::string, std::string>{"ApiBase", "https://cloud.example.com/"}));
    EXPECT_EQ(w.values[1], (std::pair<std::string, std::string>{"RemoteCommands", "deny"}));
    EXPECT_TRUE(parse_policy_args({"--remove"}).remove);
    EXPECT_TRUE(parse_policy_args({}).values.empty());
    for (const char* bad : {"Colour=red", "ApiBase", "ApiBase=ftp://x", "ApiBase=cloud.example.com",
                            "RemoteCommands=Deny", "RemoteCommands=dney", "Proxy=a b", "Proxy=a\tb",
                            "--remove-all"}) {
        EXPECT_THROW(parse_policy_args({bad}), std::invalid_argument) << bad;
    }
    EXPECT_THROW(parse_policy_args({"Proxy=a:1", "Proxy=b:2"}), std::invalid_argument);
    EXPECT_THROW(parse_policy_args({"--remove", "Proxy=a:1"}), std::invalid_argument);
}

// The cloud address and proxy every entry point uses (the agent, --diagnose, --login): the
// administrator's, else config.json's, else the default and no proxy; a proxy in config.json
// that is not a text is left out and named.
TEST(MachineSettings, TheAdministratorsServiceAndProxyComeFirst) {
    using kc::policy::AdminSettings;
    const auto record = [](const char* text) { return kc::json::read_text(text)->get_object(); };
    auto c = kc::policy::connection(AdminSettings{}, record("{}"), "https://default.example");
    EXPECT_EQ(c.api_base, "https://default.example");
    EXPECT_FALSE(c.proxy);
    EXPECT_TRUE(c.problem.empty());
    const auto configured = record(R"({"api_base": "https://config.example", "proxy": "p:1"})");
    c = kc::policy::connection(AdminSettings{}, configured, "https://default.example");
    EXPECT_EQ(c.api_base, "https://config.example");
    EXPECT_EQ(c.proxy.value_or(""), "p:1");
    c = kc::policy::connection(AdminSettings{"https://admin.example", "admin:3128", {}}, configured,
                               "https://default.example");
    EXPECT_EQ(c.api_base, "https://admin.example");
    EXPECT_EQ(c.proxy.value_or(""), "admin:3128");
    c = kc::policy::connection(AdminSettings{}, record(R"({"api_base": 7, "proxy": 3128})"),
                               "https://default.example");
    EXPECT_EQ(c.api_base, "https://default.example");
    EXPECT_FALSE(c.proxy);
    EXPECT_FALSE(c.problem.empty());
}
