// Runs a stand-in runtime by hand until interrupted, sending a tags frame every second.
// Usage: runtime_standin [port] [address]
#include "standins/runtime_standin.h"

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
    if (argc > 2) o.address = argv[2];
    kc::standins::RuntimeStandIn runtime(o);
    std::printf("runtime stand-in listening on %s\n", runtime.base_url().c_str());
    std::fflush(stdout);
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    for (int i = 0; !g_stop; ++i) {
        runtime.send_frame(R"({"type": "tags", "values": {"Linea1.Contatore": )" +
                           std::to_string(i) + "}}");
        for (int k = 0; k < 10 && !g_stop; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
