// The logon registration that brings the support banner back after a reboot while an ad-hoc
// support session lasts, and its removal after a persistent install.
#pragma once

#include "core/error.h"
#include "main/settings.h"
#include "platform/ports.h"

namespace varo {

inline constexpr const char* kRunKey = R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run)";

// Persistent: removes the Run value and the banner copy, ignoring every failure (usually there
// is nothing to remove). Ad-hoc: this build has no support banner, so it refuses rather than
// leave a session running that the user cannot see.
Status update_banner_registration(System& sys, SupportMode mode);

}  // namespace varo
