#include "install/transaction/diagnostics.h"

#include "core/locations.h"
#include "core/text.h"

namespace varo {

std::string run_for_diagnostics(System& sys, std::string_view program, std::string_view arg1,
                                std::string_view arg2) {
  auto run = sys.processes.run_command(program, {std::string(arg1), std::string(arg2)}, kCreateNoWindow);
  if (!run) return "failed to run " + std::string(program) + ": " + run.error().one_line() + "\n";
  std::string out = decode_output(run->stdout_bytes);
  std::string err = decode_output(run->stderr_bytes);
  if (!trim_unicode(err).empty()) out += "[stderr]\n" + err;
  if (trim_unicode(out).empty()) out += "(no output)\n";
  return out;
}

namespace {

// What Windows can tell about who holds `destination`, and about the agent's processes and service.
std::string holder_sections(System& sys, std::string_view destination) {
  // cmd.exe would look its commands up in its current directory and on PATH, where a standard
  // user can plant a findstr.exe that then runs elevated: every command is named by its path in
  // the system directory. handle.exe is not part of Windows; it is used only when an
  // administrator put it there.
  const std::string system = sys.host.system_directory();
  std::string text = "\n=== openfiles /query (filtered for varo-agent.exe) ===\n";
  text += run_for_diagnostics(sys, "cmd.exe", "/C",
                              join_path(system, "openfiles.exe") + " /query /fo csv /v 2>nul | " +
                                  join_path(system, "findstr.exe") + " /I \"varo-agent.exe\"");
  text += "\n=== handle.exe -a (if available on PATH) ===\n";
  text += run_for_diagnostics(sys, "cmd.exe", "/C",
                              join_path(system, "handle.exe") + " -a \"" + std::string(destination) + "\" 2>nul");
  text += "\n=== tasklist /FI \"IMAGENAME eq varo-agent.exe\" ===\n";
  text += run_for_diagnostics(sys, "tasklist.exe", "/FI", "IMAGENAME eq varo-agent.exe");
  text += "\n=== sc.exe queryex VaroAgent ===\n";
  text += run_for_diagnostics(sys, "sc.exe", "queryex", where::kServiceName);
  return text;
}

}  // namespace

std::string collect_copy_diagnostics(System& sys, std::string_view destination, const Error& copy_error) {
  return "copy to " + std::string(destination) + " failed: " + copy_error.message() + "\n" +
         holder_sections(sys, destination);
}

std::string collect_rename_diagnostics(System& sys, std::string_view source, std::string_view destination,
                                       const Error& rename_error) {
  return "rename of " + std::string(source) + " over " + std::string(destination) +
         " failed: " + rename_error.message() + "\n" + holder_sections(sys, destination);
}

void append_diagnostics_to_log(System& sys, std::string_view text) {
  // Its own handle, not the logger: the block carries no timestamp or level. The logger holds
  // the same file open, which the shared append mode allows; opened as the logger's is, never
  // through a link and only while administrators own it.
  (void)sys.files.create_directories(parent_directory(where::kInstallerLog));
  auto file = sys.files.open_private_append(where::kInstallerLog);
  if (!file) return;
  (void)(*file)->append("----- installer diagnostics -----\n");
  (void)(*file)->append(std::string(text) + "\n");
}

}  // namespace varo
