/*
 * Writes the uninstaller first and the Installed apps key second, so the key's size estimate can
 * include the uninstaller just written; if either write fails the run gets a Status error with
 * context and no key is written. Removal deletes the whole key and ignores the outcome.
 */
#include "install/uninstall/uninstall_entry.h"

#include "core/locations.h"
#include "core/text.h"
#include "install/support_session/banner_registration.h"
#include "startup/log.h"

namespace varo {

namespace {

// A file that is missing or unreadable counts as zero bytes, so the estimate still forms.
uint64_t file_size(System& sys, const char* path) {
  auto info = sys.files.metadata(path);
  return info ? info->size : 0;
}

}  // namespace

std::vector<RegistryValue> uninstall_entry_values(const UninstallEntry& entry) {
  const std::string quoted = std::string("\"") + kUninstallerExe + "\" --uninstall";
  // Clamps instead of wrapping: 0x100000000 KiB would otherwise become 0 in a DWORD, and is stored
  // as 0xFFFFFFFF.
  const auto dword = [](uint64_t value) { return static_cast<uint32_t>(value > 0xFFFFFFFFu ? 0xFFFFFFFFu : value); };
  std::vector<RegistryValue> values;
  values.push_back({"DisplayName", std::string("Varo Agent")});
  if (entry.display_version) values.push_back({"DisplayVersion", *entry.display_version});
  values.push_back({"Publisher", std::string("Varo")});
  values.push_back({"InstallLocation", std::string(where::kInstallDir)});
  values.push_back({"DisplayIcon", std::string(where::kAgentExe) + ",0"});
  values.push_back({"EstimatedSize", dword(entry.estimated_size_kib)});
  values.push_back({"NoModify", dword(1)});
  values.push_back({"NoRepair", dword(1)});
  values.push_back({"UninstallString", quoted});
  values.push_back({"QuietUninstallString", quoted + " --non-interactive"});
  return values;
}

Status write_uninstall_entry(System& sys, std::optional<std::string> agent_version) {
  // Without the payload: the enrollment key has no business in a file every user can read.
  auto program = program_without_payload(sys);
  if (!program) return fail(std::move(program.error()).context("writing the uninstaller"));
  if (auto written = sys.files.write_file(kUninstallerExe, *program); !written)
    return fail(std::move(written.error()).context(std::string("writing ") + kUninstallerExe));

  UninstallEntry entry{std::move(agent_version), 0};
  // Rounds up to whole KiB: 1025 bytes in all gives (1025 + 1023) / 1024 = 2.
  entry.estimated_size_kib = (file_size(sys, where::kAgentExe) + file_size(sys, kUninstallerExe) +
                              file_size(sys, where::kSupportExe) + 1023) / 1024;
  if (auto written = sys.registry.replace_machine_key(kUninstallSubkey, uninstall_entry_values(entry)); !written)
    return fail(std::move(written.error()).context("writing the Installed apps entry"));
  return {};
}

void remove_uninstall_entry(System& sys) { (void)sys.registry.delete_machine_key(kUninstallSubkey); }

}  // namespace varo
