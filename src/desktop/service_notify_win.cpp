#include "desktop/service_notify.h"

namespace kc::desktop {

// Windows has no systemd: nobody to tell.
std::unique_ptr<ServiceNotifier> ServiceNotifier::from_environment() { return nullptr; }

bool under_service_manager() { return false; }

}  // namespace kc::desktop
