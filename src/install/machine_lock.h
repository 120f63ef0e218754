// One run at a time on a device: installs, updates and uninstalls would end each other's
// processes and race on the same files.
#pragma once

namespace varo {

inline constexpr const char* kInstallerLockName = "VaroInstallerRun";
inline constexpr const char* kAnotherRunMessage =
    "another Varo installation is in progress on this device; try again when it has finished";

}  // namespace varo
