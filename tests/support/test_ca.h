// The throw-away CA made at build time for the TLS tests.
#pragma once

#include "standins/http_standin.h"
#include "support/test_paths.h"

#include <filesystem>

namespace kc::test {

inline std::filesystem::path ca_dir() { return KC_TEST_CA_DIR; }
inline std::filesystem::path ca_file() { return ca_dir() / "ca.pem"; }
inline kc::standins::TlsFiles server_tls() {
    return {ca_dir() / "server.pem", ca_dir() / "server.key"};
}
inline kc::standins::TlsFiles other_host_tls() {
    return {ca_dir() / "otherhost.pem", ca_dir() / "otherhost.key"};
}
inline kc::standins::TlsFiles expired_tls() {
    return {ca_dir() / "expired.pem", ca_dir() / "expired.key"};
}

}  // namespace kc::test
