// The logon registration that brings the support banner back after a reboot while an ad-hoc
// support session lasts, and its removal after a persistent install.
#pragma once

#include "core/error.h"
#include "startup/settings.h"
#include "platform/ports.h"

namespace varo {

inline constexpr const char* kRunKey = R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run)";

// Whether a one-time support session can be shown to the user. This build has no support
// banner, so an ad-hoc run is refused before it changes anything: an agent enrolled for remote
// support must never run without the banner that tells the user a technician is connected.
Status check_support_banner_available(SupportMode mode);

// Persistent: removes the Run value and the banner copy, ignoring every failure (usually there
// is nothing to remove). Ad-hoc: refused as above.
Status update_banner_registration(System& sys, SupportMode mode);

}  // namespace varo
