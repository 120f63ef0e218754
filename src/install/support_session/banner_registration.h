// install/support_session: what an ad-hoc support session registers for logon and session end,
// and its removal.
//
// The logon registration that brings the support banner back after a reboot while an ad-hoc
// support session lasts, and its removal after a persistent install.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "startup/settings.h"
#include "platform/ports.h"

namespace varo {

inline constexpr const char* kRunKey = R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run)";

// The Run value's data: the copy's quoted path and --banner-only.
std::string run_value_data();
// reg.exe's arguments that set the Run value, and those that delete it.
std::vector<std::string> run_value_add_args();
std::vector<std::string> run_value_delete_args();

// The running installer as built (read through its own handle), without its payload footer: the copy that starts at every
// logon must not carry the site's enrollment key into a folder every user can read. A signed
// installer comes back with its signature intact (strip_payload_footer). A footer whose length
// cannot be right, or a signature that cannot be read, is an error (there is no telling where
// the program ends).
Result<std::string> program_without_payload(System& sys);

// Ad-hoc: writes varo-support.exe (without the payload), sets the Run value through reg.exe and
// registers the task through which a standard user ends the session (its failure is a warning).
// Persistent: removes the Run value, the copy and the task, ignoring every failure (usually there is
// nothing to remove).
Status update_banner_registration(System& sys, SupportMode mode);

}  // namespace varo
