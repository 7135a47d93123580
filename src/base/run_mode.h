#pragma once

namespace kc {

// Whether this is the packaged executable (assets and cacert.pem beside it; autostart,
// relaunch and self-update active) or a development run from the source tree. Derived once in
// main and handed to whatever needs it, so tests can run both modes in one build.
enum class RunMode { Packaged, Development };

}  // namespace kc
