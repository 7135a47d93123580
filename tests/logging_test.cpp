#include "base/logging.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

namespace lg = kc::logging;
using kc::test::read_file;
using kc::test::TempDir;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(LogFormat, PercentPlacesAreFilledInOrder) {
    struct Case {
        std::string fmt;
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {"Sessione ripresa: %s", {"a@b.it"}, "Sessione ripresa: a@b.it"},
        {"%s:%d %s", {"h", "8000", "x"}, "h:8000 x"},
        {"100%% pronto", {}, "100% pronto"},
        {"manca %s e %s", {"uno"}, "manca uno e %s"},
        {"fine %", {}, "fine %"},
        {"%x resta", {"a"}, "%x resta"},
    };
    for (const auto& c : cases) {
        std::initializer_list<std::string> il = {};
        std::string got;
        switch (c.args.size()) {
            case 0:
                got = lg::format(c.fmt, il);
                break;
            case 1:
                got = lg::format(c.fmt, {c.args[0]});
                break;
            default:
                got = lg::format(c.fmt, {c.args[0], c.args[1], c.args[2]});
                break;
        }
        EXPECT_EQ(got, c.out) << c.fmt;
    }
    EXPECT_EQ(lg::arg_text(42), "42");
    EXPECT_EQ(lg::arg_text(std::string("s")), "s");
}

TEST(LogFile, LineFormatLevelsAndNames) {
    TempDir dir;
    const auto file = dir / "connect.log";
    lg::_setup_logging(file, false);
    lg::connect().info("Kestrune Connect chiuso");
    lg::bridge().warning("Relay chiuso: %s", "1011");
    lg::updater().error("Aggiornamento fallito: %s", "\xc3\xa8");
    lg::connect().debug("Registrazione autostart fallita: %s", "never written");
    lg::flush();

    const auto lines = lines_of(kc::test::read_log(file));
    ASSERT_EQ(lines.size(), 3u);
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
    const char* rest[] = {"connect INFO Kestrune Connect chiuso",
                          "connect.bridge WARNING Relay chiuso: 1011",
                          "connect.updater ERROR Aggiornamento fallito: \xc3\xa8"};
    for (std::size_t i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i], m, stamp)) << lines[i];
        EXPECT_EQ(lines[i].substr(static_cast<std::size_t>(m.length(0))), rest[i]);
    }
    EXPECT_EQ(read_file(file).find("never written"), std::string::npos);
}

TEST(LogFile, AppendsAcrossRunsAndRotatesBySize) {
    TempDir dir;
    const auto file = dir / "connect.log";
    lg::_setup_logging(file, false);
    lg::connect().info("prima esecuzione");
    lg::_setup_logging(file, false);  // a second run opens the same file
    lg::connect().info("seconda esecuzione");
    lg::flush();
    auto lines = lines_of(kc::test::read_log(file));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("prima esecuzione"), std::string::npos);
    EXPECT_NE(lines[1].find("seconda esecuzione"), std::string::npos);

    // A small limit shows the rotation: the current file stays connect.log, older ones are
    // kept up to the count, the oldest beyond it are dropped.
    lg::_setup_logging(file, false, 1024, 2);
    for (int i = 0; i < 200; ++i) lg::bridge().info("Target %s:%d raggiungibile", "10.0.0.1", i);
    lg::flush();
    EXPECT_LE(std::filesystem::file_size(file), 1024u);
    EXPECT_TRUE(std::filesystem::exists(dir / "connect.1.log"));
    EXPECT_TRUE(std::filesystem::exists(dir / "connect.2.log"));
    EXPECT_FALSE(std::filesystem::exists(dir / "connect.3.log"));
    EXPECT_NE(read_file(file).find(":199 raggiungibile"), std::string::npos);
}

TEST(LogFile, UnopenableFileFallsBackToStderr) {
    TempDir dir;
    kc::test::write_file(dir / "plain", "x");
    testing::internal::CaptureStderr();
    lg::_setup_logging(dir / "plain" / "connect.log", true);
    lg::connect().info("ancora vivo");
    lg::flush();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("connect ERROR Impossibile aprire il log"), std::string::npos) << err;
    EXPECT_NE(err.find("connect INFO ancora vivo"), std::string::npos) << err;
}
