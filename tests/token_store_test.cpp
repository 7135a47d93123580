// The Secret Service vault against a real store (a private D-Bus session with gnome-keyring,
// started by the test script).
#include "session/token_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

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

TEST(SecretServiceVault, WithoutASessionBusTheTokenIsKeptInAFileOnlyItsUserCanRead) {
    // First in this file: libsecret keeps the service it once reached for the whole process.
    // A bus address that leads nowhere, set before libsecret first looks for its service, and
    // put back afterwards (a failed connection is not kept).
    const char* real = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = real ? real : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrune-bus", 1);
    kc::test::TempDir a;
    const auto folder = a.path() / "KestruneConnect";
    const auto file = folder / kc::session::TOKEN_FILE;
    auto vault = kc::session::platform_vault(folder);
    EXPECT_FALSE(vault->load_refresh_token().has_value());
    EXPECT_TRUE(vault->check().ok);
    EXPECT_NE(vault->check().text.find("nessun Secret Service"), std::string::npos);
    ASSERT_NO_THROW(vault->save_refresh_token("rt-headless"));
    ASSERT_NO_THROW(vault->save_refresh_token("rt-headless-2"));  // replaced whole
    EXPECT_EQ(vault->load_refresh_token(), "rt-headless-2");
    EXPECT_EQ(kc::test::read_file(file), "rt-headless-2");
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    // Nothing else of it stays in the folder (no temporary left behind).
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u);
    // Another vault of the same folder (the service after a terminal sign-in) reads it.
    EXPECT_EQ(kc::session::platform_vault(folder)->load_refresh_token(), "rt-headless-2");
    EXPECT_NE(vault->check().text.find("sessione salvata presente"), std::string::npos);

    // A file that cannot be read is an error the diagnosis names; the agent reads no session.
    if (::geteuid() != 0) {
        std::filesystem::permissions(file, std::filesystem::perms::none);
        EXPECT_FALSE(vault->load_refresh_token().has_value());
        EXPECT_FALSE(vault->check().ok);
        EXPECT_NE(vault->check().text.find(file.string()), std::string::npos);
        std::filesystem::permissions(
            file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // Something that is not a session file (a folder in its place) is not read as one.
    vault->clear_refresh_token();
    EXPECT_FALSE(std::filesystem::exists(file));
    std::filesystem::create_directory(file);
    EXPECT_FALSE(vault->load_refresh_token().has_value());
    EXPECT_FALSE(vault->check().ok);
    std::filesystem::remove(file);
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
    // Where the desktop has a store, the token never lands in the data folder.
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    EXPECT_EQ(vault->check().text, "Secret Service: nessuna sessione salvata");
    EXPECT_TRUE(vault->check().ok);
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
