// Start-up steps of the desktop agent that only mean something on some systems; elsewhere they
// return at once. Qt-free, so the Windows ones run under the core's Windows tests.
#pragma once

#include "base/run_mode.h"

namespace kc::desktop {

// The value name under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
inline constexpr const wchar_t* AUTOSTART_VALUE = L"KestruneConnect";

// Writes the autostart value for the packaged executable; failures are debug lines.
void _register_autostart(RunMode mode);

// Declares the process DPI-aware and sets its application user model id; failures ignored.
void apply_display_settings();

// Raises the soft limit of open descriptors to the hard limit (POSIX; Windows has no such limit
// on sockets).
void raise_descriptor_limit();

}  // namespace kc::desktop
