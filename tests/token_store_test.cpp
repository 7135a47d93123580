// The Secret Service vault against a real store (a private D-Bus session with gnome-keyring,
// started by the test script).
#include "session/token_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool have_secret_service() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// Reads the entry with the command-line tool, independently of the code under test.
std::string lookup_with_secret_tool(const std::filesystem::path& folder) {
    const std::string cmd = "secret-tool lookup service KestruneConnect data_folder '" +
                            folder.string() + "' 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

}  // namespace

TEST(SecretServiceVault, WithoutASessionBusNothingIsKeptAndNothingFails) {
    // First in this file: libsecret keeps the service it once reached for the whole process.
    // A bus address that leads nowhere, set before libsecret first looks for its service, and
    // put back afterwards (a failed connection is not kept).
    const char* real = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = real ? real : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrune-bus", 1);
    kc::test::TempDir a;
    auto vault = kc::session::platform_vault(a.path());
    EXPECT_NO_THROW(vault->save_refresh_token("rt-nowhere"));
    EXPECT_FALSE(vault->load_refresh_token().has_value());
    EXPECT_NO_THROW(vault->clear_refresh_token());
    if (real)
        setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(SecretServiceVault, SaveLoadReplaceAndClear) {
    if (!have_secret_service()) GTEST_SKIP() << "no D-Bus session: run through scripts/isolated.sh";
    kc::test::TempDir a, b;
    auto vault = kc::session::platform_vault(a.path());
    auto other = kc::session::platform_vault(b.path());

    EXPECT_FALSE(vault->load_refresh_token().has_value());
    vault->clear_refresh_token();  // nothing stored: no error

    vault->save_refresh_token("rt-first");
    vault->save_refresh_token("rt-second \xc3\xa8");
    EXPECT_EQ(vault->load_refresh_token(), "rt-second \xc3\xa8");
    EXPECT_EQ(lookup_with_secret_tool(std::filesystem::absolute(a.path())), "rt-second \xc3\xa8");
    // One data folder, one token: another folder has its own entry.
    EXPECT_FALSE(other->load_refresh_token().has_value());
    other->save_refresh_token("rt-other");
    EXPECT_EQ(vault->load_refresh_token(), "rt-second \xc3\xa8");

    vault->clear_refresh_token();
    EXPECT_FALSE(vault->load_refresh_token().has_value());
    EXPECT_EQ(other->load_refresh_token(), "rt-other");
    other->clear_refresh_token();
    // The token never lands in the data folder in the clear.
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
}

TEST(SecretServiceVault, AnEntryThatIsNoTokenReadsAsAbsent) {
    if (!have_secret_service()) GTEST_SKIP() << "no D-Bus session: run through scripts/isolated.sh";
    kc::test::TempDir a;
    const std::string folder = std::filesystem::absolute(a.path()).string();
    auto vault = kc::session::platform_vault(a.path());
    // Written by another program under our attributes: bytes that are not text.
    const std::string cmd =
        "printf '\\377\\376rt' | secret-tool store --label=foreign "
        "xdg:schema com.kestrune.Connect service KestruneConnect "
        "data_folder '" +
        folder + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(lookup_with_secret_tool(folder), "\xff\xfert");
    EXPECT_FALSE(vault->load_refresh_token().has_value());
    // A sign-in replaces it as usual.
    vault->save_refresh_token("rt-new");
    EXPECT_EQ(vault->load_refresh_token(), "rt-new");
    vault->clear_refresh_token();
}
