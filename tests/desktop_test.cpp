// The restart script: its Windows text byte for byte, and the POSIX one run for real.
#include "desktop/restart.h"

#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using kc::test::read_file;
using kc::test::TempDir;

TEST(RestartScript, WindowsScriptIsByteExactWithCrLf) {
    const auto script =
        kc::desktop::_restart_script_bat(4242, R"(C:\Program Files\Kestrune\kc.exe)");
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(*script,
              "@echo off\r\n"
              ":wait\r\n"
              "timeout /t 1 /nobreak >nul\r\n"
              "tasklist /FI \"PID eq 4242\" 2>nul | find \"4242\" >nul && goto wait\r\n"
              "start \"\" \"C:\\Program Files\\Kestrune\\kc.exe\"\r\n"
              "(goto) 2>nul & del \"%~f0\" & rd \"%~dp0\"\r\n");
    // A path outside ASCII cannot be written into it, nor one with a `%` (the batch parser would
    // expand it); `&`, `(` and `@` are safe inside the quotes.
    EXPECT_FALSE(
        kc::desktop::_restart_script_bat(1, "C:\\Utenti\\Jos\xc3\xa9\\kc.exe").has_value());
    EXPECT_FALSE(kc::desktop::_restart_script_bat(1, "C:\\Tools\\100%\\kc.exe").has_value());
    EXPECT_FALSE(kc::desktop::_restart_script_bat(1, "C:\\%TEMP%\\kc.exe").has_value());
    EXPECT_TRUE(kc::desktop::_restart_script_bat(1, "C:\\R&D (x86)\\@op\\kc.exe").has_value());
}

TEST(RestartScript, WaitsForTheProcessStartsTheExecutableAndRemovesItself) {
    TempDir dir;
    // The "agent": a process that lives until it is killed.
    const auto waiter = dir / "waiter.sh";
    { std::ofstream(waiter) << "#!/bin/sh\nexec sleep 60\n"; }
    std::filesystem::permissions(waiter, std::filesystem::perms::owner_all);
    // The "executable" started again; its path has a space and a quote to keep it honest.
    const auto marker = dir / "relaunched";
    const auto exe = dir / "new agent's.sh";
    const auto fds = dir / "fds";
    {
        std::ofstream(exe) << "#!/bin/sh\nls /proc/$$/fd > '" << fds.string()
                           << "'\necho started > '" << marker.string() << "'\n";
    }
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    // A descriptor of ours without close-on-exec: the relaunched agent must not inherit it.
    const int opened = ::open("/dev/null", O_RDONLY);
    const int leaked = ::fcntl(opened, F_DUPFD, 200);  // a number no shell picks for itself
    ::close(opened);
    ASSERT_GE(leaked, 200);

    kc::test::Child agent(waiter.string(), {});
    ASSERT_TRUE(agent.started());
    const auto script = kc::desktop::_launch_restart(agent.pid(), exe, dir.path());
    ::close(leaked);
    // Its own private folder under the temporary folder, never a fixed shared name.
    EXPECT_EQ(script.filename(), kc::desktop::RESTART_SH);
    EXPECT_EQ(script.parent_path().parent_path(), dir.path());
    EXPECT_NE(script.parent_path(), dir.path());
    EXPECT_EQ(std::filesystem::status(script.parent_path()).permissions(),
              std::filesystem::perms::owner_all);
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "started while the agent still ran";
    EXPECT_TRUE(std::filesystem::exists(script));

    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait_for(5s).has_value());
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::filesystem::exists(script) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(std::filesystem::exists(script));
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(read_file(marker), "started\n");
    while (std::filesystem::exists(script.parent_path()) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(std::filesystem::exists(script.parent_path()));  // the folder went too
    std::istringstream open_fds(read_file(fds));
    for (std::string fd; std::getline(open_fds, fd);)
        EXPECT_NE(fd, std::to_string(leaked)) << "inherited descriptor";
}
