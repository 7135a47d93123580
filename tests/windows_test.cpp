// What only Windows does, run under Wine: the DPAPI vault, the data folder and the runtime's
// port markers under a non-ASCII APPDATA, a detached .bat start, the autostart value, the
// update script and trust check, the version resource, ipconfig's output, the working set
// handed back, and the machine policy in the registry.
#include "base/config.h"
#include "base/memory.h"
#include "base/policy.h"
#include "bridge/remote_control.h"
#include "base/scripts.h"
#include "base/version.h"
#include "desktop/startup.h"
#include "discovery/local_discovery.h"
#include "scan/device_scan.h"
#include "session/token_store.h"
#include "support/temp_dir.h"
#include "update/updater.h"
#include "update/updater_platform.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kc::test::TempDir;

namespace {

bool wait_for_file(const std::filesystem::path& p, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(p) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    return std::filesystem::exists(p);
}

}  // namespace

TEST(Windows, TheDpapiVaultKeepsTheTokenProtectedAndReadsADamagedOneAsAbsent) {
    TempDir dir;
    auto vault = kc::session::platform_vault(dir.path());
    EXPECT_FALSE(vault->load_refresh_token().has_value());
    vault->save_refresh_token("rt-segreto-\xc3\xa8");
    EXPECT_EQ(vault->load_refresh_token(), "rt-segreto-\xc3\xa8");
    const auto file = dir.path() / std::string(kc::config::TOKEN_FILE);
    ASSERT_TRUE(std::filesystem::exists(file));
    // Protected, not in the clear; written through a temporary file that is gone afterwards.
    EXPECT_EQ(kc::test::read_file(file).find("rt-segreto"), std::string::npos);
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    // A second vault on the same folder (a restart) reads it back.
    EXPECT_EQ(kc::session::platform_vault(dir.path())->load_refresh_token(), "rt-segreto-\xc3\xa8");

    // A damaged blob, or one that is not DPAPI's at all, reads as no token.
    std::string blob = kc::test::read_file(file);
    for (std::size_t i = blob.size() / 2; i < blob.size(); ++i)
        blob[i] = static_cast<char>(blob[i] ^ 0x5A);
    kc::test::write_file(file, blob);
    // Windows checks the blob's MAC and refuses it; Wine's DPAPI does not, and decrypts it to
    // other bytes. Either way the stored token is not handed out.
    EXPECT_NE(vault->load_refresh_token(), std::optional<std::string>("rt-segreto-\xc3\xa8"));
    kc::test::write_file(file, "not a protected blob");
    EXPECT_FALSE(vault->load_refresh_token().has_value());
    vault->clear_refresh_token();
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Windows, TheDataFolderFollowsANonAsciiAppdataAsWideText) {
    TempDir dir;
    const std::wstring wide = dir.path().wstring() + L"\\Dati \u0142\u00e8";
    ASSERT_EQ(_wputenv_s(L"APPDATA", wide.c_str()), 0);
    const auto appdata = kc::config::env("APPDATA");
    ASSERT_TRUE(appdata.has_value());
    // UTF-8 on our side, whatever the code page.
    EXPECT_NE(appdata->find("Dati \xc5\x82\xc3\xa8"), std::string::npos) << *appdata;
    const auto folder =
        kc::config::data_folder(kc::config::Os::Windows, kc::config::env, dir.path());
    EXPECT_EQ(folder.wstring(), wide + L"\\KestruneConnect");
    std::filesystem::create_directories(folder);
    kc::config::Record r = kc::config::defaults();
    r["api_base"] = "http://127.0.0.1:1";
    kc::config::save_to(r, folder / "config.json");
    EXPECT_EQ(kc::config::load_from(folder / "config.json").at("api_base"), "http://127.0.0.1:1");
    // The file is really there under the wide name.
    EXPECT_NE(GetFileAttributesW((wide + L"\\KestruneConnect\\config.json").c_str()),
              INVALID_FILE_ATTRIBUTES);

    // The runtime's port markers are found under it too, beside a file whose name is outside
    // any code page.
    const std::filesystem::path markers =
        std::filesystem::path(wide) / L"Kestrune" / L"running-ports";
    std::filesystem::create_directories(markers);
    kc::test::write_file(markers / L"runtime-\u4e2d.json", R"({"port": 8123})");
    kc::test::write_file(markers / L"\u0142\u00e8.txt", "not a marker");
    EXPECT_EQ(kc::discovery::_registry_ports(), std::vector<int>{8123});
}

TEST(Windows, ABatchScriptStartsDetachedFromAPrivateFolder) {
    TempDir dir;
    const auto folder = kc::scripts::make_private_dir(dir.path(), "kc-test-");
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(folder.parent_path(), dir.path());
    const auto marker = folder / "ran.txt";
    const auto script = folder / "run me.bat";
    std::ofstream(script, std::ios::binary)
        << "@echo off\r\necho ok> \"" << marker.string() << "\"\r\n";
    kc::scripts::start_detached(script);
    ASSERT_TRUE(wait_for_file(marker, 20s));
    // The script creates the file before it writes to it: a loaded machine shows the gap.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (kc::test::read_file(marker) != "ok\r\n" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(kc::test::read_file(marker), "ok\r\n");
}

TEST(Windows, APackagedRunWritesTheAutostartValueAndADevelopmentRunDoesNot) {
    const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    const auto read_value = [run_key]() -> std::optional<std::wstring> {
        wchar_t buf[4096];
        DWORD size = sizeof buf;
        DWORD type = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, run_key, kc::desktop::AUTOSTART_VALUE, RRF_RT_ANY,
                         &type, buf, &size) != ERROR_SUCCESS)
            return std::nullopt;
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        return std::wstring(buf);
    };
    RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key, kc::desktop::AUTOSTART_VALUE);
    kc::desktop::_register_autostart(kc::RunMode::Development);
    EXPECT_FALSE(read_value().has_value());

    kc::desktop::_register_autostart(kc::RunMode::Packaged);
    const auto value = read_value();
    ASSERT_TRUE(value.has_value());
    // This program's full path in quotes, so a folder with spaces starts the right file.
    wchar_t exe[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
    EXPECT_EQ(*value, L"\"" + std::wstring(exe, n) + L"\"");
    // Written again at every start, to the same value.
    kc::desktop::_register_autostart(kc::RunMode::Packaged);
    EXPECT_EQ(read_value(), value);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key, kc::desktop::AUTOSTART_VALUE);
}

TEST(Windows, TheUpdateScriptIsWrittenByteExactAndAnUnsignedDownloadIsRefused) {
    TempDir dir;
    kc::update::Settings s;
    s.mode = kc::RunMode::Packaged;
    s.agent_version = "1.0.5";
    s.exe = dir.path() / "installed" / "KestruneConnect.exe";
    s.pid = 4242;
    std::filesystem::create_directories(s.exe.parent_path());
    const auto new_file = dir.path() / "KestruneConnect-1.0.6.exe";
    std::string error;
    const auto script = kc::update::platform::write_script(dir.path(), new_file, s, error);
    ASSERT_TRUE(script.has_value()) << error;
    EXPECT_EQ(kc::test::read_file(*script), *kc::update::windows_script(4242, new_file, s.exe));
    EXPECT_NE(kc::test::read_file(*script).find("\r\n"), std::string::npos);

    // An unsigned file is not trusted; the unsigned running program has no publisher to match.
    kc::test::write_file(new_file, "MZ not really a program");
    kc::net::HttpClient http(nullptr);
    bool lasting = true;
    EXPECT_FALSE(
        kc::update::platform::verify_download(http, "http://127.0.0.1:1/x", new_file, s, lasting)
            .empty());
    EXPECT_FALSE(lasting);  // a bad file is not a check that cannot pass today
    s.exe = kc::update::platform::running_executable();
    EXPECT_TRUE(std::filesystem::exists(s.exe)) << s.exe.string();
    EXPECT_FALSE(kc::update::platform::cannot_verify(s).empty());
    EXPECT_EQ(kc::update::platform::process_id(), static_cast<long>(GetCurrentProcessId()));
}

TEST(Windows, TheVersionResourceCarriesTheProjectVersionAndTheIcon) {
    // This program links the agent's resource file, as the agent's executable does.
    wchar_t exe[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
    ASSERT_GT(n, 0u);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe, &handle);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe, 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    ASSERT_NE(fixed, nullptr);
    const std::string dotted = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                               std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                               std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(dotted, KC_PROJECT_VERSION);
    EXPECT_EQ(dotted, std::string(kc::version::VERSION));  // the version the agent reports
    wchar_t* text = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\ProductName",
                               reinterpret_cast<void**>(&text), &len));
    EXPECT_EQ(std::wstring(text), L"Kestrune Connect");
    EXPECT_NE(FindResourceA(nullptr, MAKEINTRESOURCEA(1), RT_GROUP_ICON), nullptr);
}

TEST(Windows, IpconfigOutputIsReadForThisPcsAddresses) {
    // Wine's own ipconfig, through the agent's call (code page 850 bytes decoded).
    const auto ips = kc::scan::_ips_from_ipconfig();
    std::string all;
    for (const auto& ip : ips) all += ip + " ";
    // In the loopback-only test namespace Wine's ipconfig lists its "lo" adapter alone.
    EXPECT_EQ(ips, (std::set<std::string>{"127.0.0.1"})) << all;
}

// The machine policy where Group Policy writes it (HKLM\SOFTWARE\Policies\Kestrune\Connect):
// absent, a text, a value of another type, and the mode it gives.
TEST(Windows, TheRemoteCommandsPolicyIsReadFromTheMachineKey) {
    HKEY key = nullptr;
    const std::wstring path(kc::policy::POLICY_KEY);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    struct Cleanup {
        HKEY key;
        ~Cleanup() {
            RegDeleteValueW(key, L"RemoteCommands");
            RegCloseKey(key);
        }
    } cleanup{key};
    RegDeleteValueW(key, L"RemoteCommands");
    auto read = kc::policy::machine("remote_commands", L"RemoteCommands");
    EXPECT_FALSE(read().present);

    const std::wstring deny = L"deny";
    ASSERT_EQ(RegSetValueExW(key, L"RemoteCommands", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(deny.c_str()),
                             static_cast<DWORD>((deny.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    const auto v = read();
    EXPECT_TRUE(v.present);
    EXPECT_EQ(v.text.value_or(""), "deny");
    const boost::json::value allow("allow");
    const auto choice = kc::bridge::choose_mode(v, &allow);
    EXPECT_EQ(choice.mode, kc::bridge::RemoteMode::Deny);
    EXPECT_EQ(choice.source, kc::bridge::ModeSource::Policy);

    const DWORD number = 1;
    ASSERT_EQ(RegSetValueExW(key, L"RemoteCommands", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&number), sizeof number),
              ERROR_SUCCESS);
    const auto wrong = read();
    EXPECT_TRUE(wrong.present);
    EXPECT_FALSE(wrong.text);
    EXPECT_EQ(kc::bridge::choose_mode(wrong, &allow).mode, kc::bridge::RemoteMode::Deny);
}

// What the MSI hands `--machine-policy`: the values given are written where Group Policy puts
// them (one not given stays as it was), read back as the administrator's settings, and removed
// with --remove.
TEST(Windows, TheMachinePolicyIsWrittenReadAndRemoved) {
    using kc::policy::PolicyWrite;
    kc::policy::write_policy(PolicyWrite{{}, true});
    EXPECT_FALSE(kc::policy::admin_settings().api_base);
    kc::policy::write_policy(kc::policy::parse_policy_args(
        {"ApiBase=https://cloud.example.com", "Proxy=proxy.example.com:3128", "RemoteCommands="}));
    auto a = kc::policy::admin_settings();
    EXPECT_EQ(a.api_base.value_or(""), "https://cloud.example.com");
    EXPECT_EQ(a.proxy.value_or(""), "proxy.example.com:3128");
    EXPECT_FALSE(kc::policy::machine("remote_commands", L"RemoteCommands")().present);
    // An upgrade that gives only the mode changes only the mode.
    kc::policy::write_policy(kc::policy::parse_policy_args({"RemoteCommands=deny"}));
    a = kc::policy::admin_settings();
    EXPECT_EQ(a.api_base.value_or(""), "https://cloud.example.com");
    EXPECT_EQ(kc::policy::machine("remote_commands", L"RemoteCommands")().text.value_or(""),
              "deny");
    kc::policy::write_policy(PolicyWrite{{}, true});
    a = kc::policy::admin_settings();
    EXPECT_FALSE(a.api_base);
    EXPECT_FALSE(a.proxy);
    EXPECT_FALSE(kc::policy::machine("remote_commands", L"RemoteCommands")().present);
}

namespace {

// Sets (or, with nullopt, deletes) a REG_SZ value; the value before is put back at the end.
class RegistryValue {
  public:
    RegistryValue(HKEY root, std::wstring key, std::wstring name)
        : _root(root), _key(std::move(key)), _name(std::move(name)) {
        RegCreateKeyExW(_root, _key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                        nullptr, &_h, nullptr);
        DWORD bytes = 0;
        if (RegQueryValueExW(_h, _name.c_str(), nullptr, nullptr, nullptr, &bytes) ==
            ERROR_SUCCESS) {
            _before.emplace(bytes / sizeof(wchar_t), L'\0');
            RegQueryValueExW(_h, _name.c_str(), nullptr, nullptr,
                             reinterpret_cast<BYTE*>(_before->data()), &bytes);
            while (!_before->empty() && _before->back() == L'\0') _before->pop_back();
        }
    }
    ~RegistryValue() {
        set(_before);
        RegCloseKey(_h);
    }
    void set(const std::optional<std::wstring>& v) {
        if (!v) {
            RegDeleteValueW(_h, _name.c_str());
            return;
        }
        RegSetValueExW(_h, _name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v->c_str()),
                       static_cast<DWORD>((v->size() + 1) * sizeof(wchar_t)));
    }

  private:
    HKEY _root;
    std::wstring _key, _name;
    HKEY _h = nullptr;
    std::optional<std::wstring> _before;
};

std::wstring this_exe() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

}  // namespace

// The per-machine agent knows itself by the folder the MSI recorded (case and a trailing
// separator aside), and at logon leaves the data folder to a per-user agent registered for
// this user, never to its own entry.
TEST(Windows, APerMachineInstallKnowsItselfAndGivesWayToAPerUserOne) {
    const std::wstring exe = this_exe();
    const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\'));
    RegistryValue install(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kestrune\\Connect", L"InstallDir");
    install.set(std::nullopt);
    EXPECT_FALSE(kc::desktop::per_machine_install());
    install.set(folder + L"\\");
    EXPECT_TRUE(kc::desktop::per_machine_install());
    std::wstring upper = folder;
    for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
    install.set(upper);
    EXPECT_TRUE(kc::desktop::per_machine_install());
    install.set(L"C:\\Program Files\\Kestrune\\Connect\\");
    EXPECT_FALSE(kc::desktop::per_machine_install());

    RegistryValue run(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                      kc::desktop::AUTOSTART_VALUE);
    run.set(std::nullopt);
    EXPECT_FALSE(kc::desktop::per_user_agent_registered());
    run.set(L"\"C:\\users\\op\\AppData\\Local\\Programs\\Kestrune Connect\\kestrune-connect.exe\"");
    EXPECT_TRUE(kc::desktop::per_user_agent_registered());
    run.set(L"\"" + exe + L"\"");
    EXPECT_FALSE(kc::desktop::per_user_agent_registered());
}
