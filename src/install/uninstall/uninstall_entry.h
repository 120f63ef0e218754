// The agent's entry in Installed apps ("Programs and Features"), where inventory tools read what
// a device runs and where an admin removes it, and the uninstaller that entry starts: the
// installer as built, without the site's payload, written by every install.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

// Below HKEY_LOCAL_MACHINE.
inline constexpr const char* kUninstallSubkey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VaroAgent)";
inline constexpr const char* kUninstallerExe = R"(C:\Program Files\Varo\varo-uninstall.exe)";

struct UninstallEntry {
  std::optional<std::string> display_version;  // the agent build's, when the portal names it
  uint64_t estimated_size_kib = 0;
};

// The entry's values, as Installed apps reads them.
std::vector<RegistryValue> uninstall_entry_values(const UninstallEntry& entry);

// Writes varo-uninstall.exe (the running installer without its payload) and the entry, through
// the registry API: the key is made afresh, so no value of an earlier install outlives this one.
Status write_uninstall_entry(System& sys, std::optional<std::string> agent_version);
// Removes the entry; the outcome is ignored (usually there is none).
void remove_uninstall_entry(System& sys);

}  // namespace varo
