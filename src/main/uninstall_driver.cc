#include "main/uninstall_driver.h"

#include "install/run_record.h"
#include "install/uninstall/uninstall.h"
#include "main/console_driver.h"
#include "startup/log.h"

namespace varo {

namespace {

const RunWords kUninstallWords{"UNINSTALL", "uninstaller", "The elevated uninstaller finished the removal.",
                               "Varo agent uninstall failed: "};

UninstallReport report_failure(System& sys, std::string_view headline, const std::string& reason, int status) {
  return {report_run_failure(sys, kUninstallWords, headline, reason, status), std::string(headline) + reason};
}

}  // namespace

UninstallReport run_console_uninstall(System& sys, const std::vector<std::string>& arguments, bool wait) {
  sys.host.write_stdout("Varo Endpoint Uninstaller\n");
  sys.host.write_stdout("-------------------------\n\n");
  ConsoleProgress progress(sys);
  UninstallOutcome outcome = run_uninstall(sys, arguments, wait, progress);
  if (auto* handed = std::get_if<UninstallOutcome::HandedOver>(&outcome.value))
    return {wait ? report_elevated_copy(sys, kUninstallWords, handed->copy_status) : kConsoleInstalled, ""};
  sys.host.write_stdout("\n");
  if (auto* removed = std::get_if<UninstallOutcome::Removed>(&outcome.value)) {
    std::string summary = removed->was_installed ? "The Varo agent was removed from this device."
                                                 : "The Varo agent is not installed on this device.";
    sys.host.write_stdout(summary + "\n\n");
    print_result_line(sys, "UNINSTALL_OK");
    return {kConsoleInstalled, summary};
  }
  if (auto* kept = std::get_if<UninstallOutcome::KeptAgent>(&outcome.value))
    return report_failure(sys, "Varo agent uninstall failed and the agent was put back: ", kept->message,
                          kConsoleRolledBack);
  const auto& failed = std::get<UninstallOutcome::Failed>(outcome.value);
  return report_failure(sys, "Varo agent uninstall failed: ", failed.error.one_line(),
                        failed.another_run_in_progress ? kConsoleAnotherRun : kConsoleFailed);
}

}  // namespace varo
