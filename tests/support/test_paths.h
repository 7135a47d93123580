// Where the tests find their data, the test CA, the artwork, the agent and the folder for
// screenshots. The paths are absolute and differ between checkouts, so they live in one
// generated unit (tests/CMakeLists.txt): every other test unit compiles the same in any folder
// and a fresh clone finds it in the compiler cache.
#pragma once

namespace kc::test::paths {

extern const char* const test_data_dir;
extern const char* const test_ca_dir;
extern const char* const system_ca_file;
extern const char* const assets_dir;
extern const char* const screenshot_dir;
extern const char* const agent_exe;  // empty in a build without the agent
extern const char* const source_dir;
extern const char* const viewer_dir;

}  // namespace kc::test::paths

#define KC_TEST_DATA_DIR (::kc::test::paths::test_data_dir)
#define KC_TEST_CA_DIR (::kc::test::paths::test_ca_dir)
#define KC_SYSTEM_CA_FILE (::kc::test::paths::system_ca_file)
#define KC_ASSETS_DIR (::kc::test::paths::assets_dir)
#define KC_SCREENSHOT_DIR (::kc::test::paths::screenshot_dir)
#define KC_AGENT_EXE (::kc::test::paths::agent_exe)
#define KC_SOURCE_DIR (::kc::test::paths::source_dir)
#define KC_VIEWER_DIR (::kc::test::paths::viewer_dir)
