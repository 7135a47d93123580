#include "net/loop.h"

#include <pthread.h>

namespace kc::net {

void set_thread_name(const std::string& name) {
    // Linux keeps at most 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace kc::net
