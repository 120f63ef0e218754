#include "install/uninstall/uninstall_entry.h"

#include "core/locations.h"
#include "core/text.h"
#include "install/support_session/banner_registration.h"
#include "install/service/tool_output.h"
#include "startup/log.h"

namespace varo {

namespace {

constexpr const char* kRegFileName = "uninstall-entry.reg";

// A .reg string: backslashes and quotes escaped, inside quotes.
std::string reg_string(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string reg_dword(uint64_t value) {
  std::string hex = to_hex_lower(value > 0xFFFFFFFFu ? 0xFFFFFFFFu : value);
  return "dword:" + std::string(8 - hex.size(), '0') + hex;
}

// The key as .reg files name it: the long form of the hive.
std::string reg_key_name() {
  std::string key = kUninstallKey;
  return "HKEY_LOCAL_MACHINE" + key.substr(std::string_view("HKLM").size());
}

uint64_t file_size(System& sys, const char* path) {
  auto info = sys.files.metadata(path);
  return info ? info->size : 0;
}

}  // namespace

std::string uninstall_entry_reg_text(const UninstallEntry& entry) {
  const std::string quoted = std::string("\"") + kUninstallerExe + "\" --uninstall";
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
  text.append("[-").append(reg_key_name()).append("]\r\n\r\n");
  text.append("[").append(reg_key_name()).append("]\r\n");
  auto value = [&text](std::string_view name, const std::string& data) {
    text += reg_string(name) + "=" + data + "\r\n";
  };
  value("DisplayName", reg_string("Varo Agent"));
  if (entry.display_version) value("DisplayVersion", reg_string(*entry.display_version));
  value("Publisher", reg_string("Varo"));
  value("InstallLocation", reg_string(where::kInstallDir));
  value("DisplayIcon", reg_string(std::string(where::kAgentExe) + ",0"));
  value("EstimatedSize", reg_dword(entry.estimated_size_kib));
  value("NoModify", reg_dword(1));
  value("NoRepair", reg_dword(1));
  value("UninstallString", reg_string(quoted));
  value("QuietUninstallString", reg_string(quoted + " --non-interactive"));
  return text;
}

Status write_uninstall_entry(System& sys, std::optional<std::string> agent_version) {
  // Without the payload: the enrollment key has no business in a file every user can read.
  auto program = program_without_payload(sys);
  if (!program) return fail(std::move(program.error()).context("writing the uninstaller"));
  if (auto written = sys.files.write_file(kUninstallerExe, *program); !written)
    return fail(std::move(written.error()).context(std::string("writing ") + kUninstallerExe));

  UninstallEntry entry{std::move(agent_version), 0};
  entry.estimated_size_kib = (file_size(sys, where::kAgentExe) + file_size(sys, kUninstallerExe) +
                              file_size(sys, where::kSupportExe) + 1023) / 1024;
  const std::string reg_file = join_path(where::kDataDir, kRegFileName);
  if (auto written = sys.files.write_file(reg_file, utf16le_with_bom(uninstall_entry_reg_text(entry))); !written)
    return fail(std::move(written.error()).context("writing " + reg_file));
  auto run = sys.processes.run_command("reg.exe", {"import", reg_file}, kCreateNoWindow);
  (void)sys.files.delete_file(reg_file);
  if (!run) return fail(std::move(run.error()).context("running reg.exe import"));
  if (run->exit_code != 0)
    return fail("reg.exe import failed: " + output_text(*run));
  return {};
}

void remove_uninstall_entry(System& sys) {
  (void)sys.processes.run_command("reg.exe", {"delete", kUninstallKey, "/f"}, kCreateNoWindow);
}

}  // namespace varo
