// Runs the stand-in cloud service by hand on 127.0.0.1 until interrupted.
// Usage: cloud_standin [port] [cert.pem key.pem]
// Accounts: operatore@example.com / kestrune (no second factor),
//           mfa@example.com / kestrune with the code 123456.
#include "standins/cloud_standin.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {
volatile std::sig_atomic_t g_stop = 0;
}

int main(int argc, char** argv) {
    kc::standins::HttpStandIn::Options o;
    if (argc > 1) o.port = static_cast<unsigned short>(std::atoi(argv[1]));
    if (argc > 3) o.tls = kc::standins::TlsFiles{argv[2], argv[3]};
    kc::standins::CloudStandIn cloud(o);
    cloud.add_account("operatore@example.com", {"kestrune", std::nullopt, true});
    cloud.add_account("mfa@example.com", {"kestrune", "123456", true});
    std::printf("cloud stand-in listening on %s\n", cloud.base_url().c_str());
    std::fflush(stdout);
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
