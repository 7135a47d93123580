// Start-up steps of the desktop agent that only mean something on some systems; elsewhere they
// return at once. Qt-free, so the Windows ones run under the core's Windows tests.
#pragma once

#include "base/run_mode.h"

namespace kc::desktop {

// The value name under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
inline constexpr const wchar_t* AUTOSTART_VALUE = L"KestruneConnect";

// Writes the autostart value for the packaged executable; failures are debug lines.
void _register_autostart(RunMode mode);

// Whether this executable is the per-machine install (the MSI's, under Program Files): the folder
// the MSI recorded under HKLM\SOFTWARE\Kestrune\Connect is this executable's. IT updates it;
// it never updates itself and registers no autostart of its own (the MSI's HKLM Run starts it).
bool per_machine_install();

// Whether this user has a per-user agent registered to start at logon (the NSIS install's HKCU
// Run value) other than this executable: the per-machine agent then leaves it the data folder.
bool per_user_agent_registered();

// Declares the process DPI-aware and sets its application user model id; failures ignored.
void apply_display_settings();

// Raises the soft limit of open descriptors to the hard limit (POSIX; Windows has no such limit
// on sockets).
void raise_descriptor_limit();

}  // namespace kc::desktop
