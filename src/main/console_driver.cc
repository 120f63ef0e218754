/*
 * Drives an install on the console: it prints a header, runs the install with a progress sink
 * built with the enrollment key, turns the outcome into an OutcomeReport, prints the agent log's
 * tail and a final result line, and returns the exit status. Reasons and progress go through
 * withhold with the key before they are printed. Failure reporting takes its words from a RunWords
 * value, so the same lines can serve runs other than an install.
 */
#include "main/console_driver.h"

#include "core/locations.h"
#include "core/redact.h"
#include "core/url.h"
#include "install/agent/agent_log.h"
#include "install/download/build_signer.h"
#include "install/install_flow.h"
#include "install/run_record.h"
#include "startup/log.h"

namespace varo {

std::string result_line_form(std::string_view text) { return join_lines(text); }

// Every progress line passes through withhold with the text given at construction;
// run_console_install passes the enrollment key.
void ConsoleProgress::line(std::string_view text) { sys_.host.write_stdout(withhold(text, withheld_)); }

void print_agent_log_tail(System& sys, size_t lines, std::string_view withheld) {
  auto tail = agent_log_tail(sys, lines, withheld);
  // If the tail cannot be read, the error's one line is printed in its place and the run goes on.
  sys.host.write_stdout(tail ? *tail : tail.error().one_line() + "\n");
}

namespace {

void print_header(System& sys, const InstallSettings& settings) {
  sys.host.write_stdout("Varo Endpoint Installer\n");
  sys.host.write_stdout("------------------------\n");
  sys.host.write_stdout("Server:  " + display_url(settings.server_url) + "\n");
  if (!settings.site_id.empty()) sys.host.write_stdout("Site ID: " + settings.site_id + "\n");
  // Only the length: the key itself never reaches the console.
  if (!settings.enrollment_key.empty())
    sys.host.write_stdout(
        "Enrollment key: provided (" + std::to_string(settings.enrollment_key.size()) + " chars)\n");
  if (auto warning = unauthenticated_build_warning(sys, settings.server_url)) {
    sys.host.write_stdout(*warning + "\n");
    log::record(*warning);
  }
  sys.host.write_stdout("\n");
}

// Uses kInstallWords, so the result line begins INSTALL_FAILED:.
int report_failure(System& sys, std::string_view headline, std::string_view reason, int status) {
  return report_run_failure(sys, kInstallWords, headline, reason, status);
}

}  // namespace

const RunWords kInstallWords{"INSTALL", "installer", "The elevated installer finished the installation.",
                             "Varo agent installation failed: "};

int report_run_failure(System& sys, const RunWords& words, std::string_view headline, std::string_view reason,
                       int status) {
  // The headline and reason go to stderr, followed by the log path. The machine-readable result
  // line comes last, with the reason in the form result_line_form gives.
  sys.host.write_stderr(std::string(headline) + std::string(reason) + "\n");
  sys.host.write_stderr("Log file: " + log::file_path() + "\n");
  print_result_line(sys, std::string(words.result) + "_FAILED:" + result_line_form(reason));
  return status;
}

int report_elevated_copy(System& sys, const RunWords& words, std::optional<uint32_t> copy_status) {
  // An optional compares equal to 0 only when it holds 0. A missing status takes the "exit status
  // is unknown" reason and kConsoleFailed. A nonzero code, for example 5, becomes this run's own
  // exit status 5.
  if (copy_status == 0u) {
    sys.host.write_stdout(std::string(words.copy_finished) + "\n\n");
    print_result_line(sys, std::string(words.result) + "_OK");
    return kConsoleInstalled;
  }
  const std::string copy = "the elevated " + std::string(words.program);
  std::string reason = copy_status ? copy + " exited with code " + std::to_string(*copy_status)
                                   : copy + "'s exit status is unknown";
  reason += "; its run is in " + std::string(where::kInstallerLog);
  int status = copy_status ? static_cast<int>(*copy_status) : kConsoleFailed;
  return report_run_failure(sys, words, words.failed_headline, reason, status);
}

OutcomeReport report_of(const InstallOutcome& outcome, std::string_view withheld) {
  using Kind = OutcomeReport::Kind;
  OutcomeReport report;
  // The kinds are tried in order. Anything that is not installed, handed over or rolled back is
  // read as failed.
  if (auto* installed = outcome.if_installed()) {
    report.kind = Kind::Installed;
    report.pid = installed->pid;
    report.status = kConsoleInstalled;
  } else if (auto* handed = outcome.if_handed_over()) {
    report.kind = Kind::HandedOver;
    report.copy_status = handed->copy_status;
  } else if (auto* rolled_back = outcome.if_rolled_back()) {
    // The reasons can quote the agent's own output: what is shown, logged and captured by
    // management tools carries the key's placeholder.
    report.kind = Kind::RolledBack;
    report.reason = withhold(rolled_back->message, withheld);
    report.status = kConsoleRolledBack;
  } else {
    const auto* failed = outcome.if_failed();
    report.kind = Kind::Failed;
    report.reason = withhold(failed->error.one_line(), withheld);
    // A run refused because another holds the machine gets its own status, separate from an
    // ordinary failure.
    report.status = failed->another_run_in_progress ? kConsoleAnotherRun : kConsoleFailed;
  }
  return report;
}

int run_console_install(System& sys, const InstallSettings& settings) {
  print_header(sys, settings);
  ConsoleProgress progress(sys, settings.enrollment_key);
  const OutcomeReport report = report_of(run_install(sys, settings, progress), settings.enrollment_key);
  using Kind = OutcomeReport::Kind;
  // A handed-over run prints no log tail: the elevated copy ran the install, and its exit status
  // decides the result.
  if (report.kind == Kind::HandedOver) return report_elevated_copy(sys, kInstallWords, report.copy_status);

  sys.host.write_stdout("\n");
  print_agent_log_tail(sys, kAgentLogTailLines, settings.enrollment_key);
  sys.host.write_stdout("\n");

  switch (report.kind) {
    case Kind::Installed:
      sys.host.write_stdout("Varo agent installation finished.\n");
      if (report.pid)
        sys.host.write_stdout("The VaroAgent Windows service is running as PID " + std::to_string(*report.pid) +
                              ".\n");
      else
        sys.host.write_stdout("The VaroAgent Windows service is running.\n");
      sys.host.write_stdout("Open the Varo portal and the device should appear online shortly.\n");
      sys.host.write_stdout("\n");
      print_result_line(sys, "INSTALL_OK");
      return report.status;
    case Kind::RolledBack:
      return report_failure(sys, "Varo agent installation failed and was rolled back: ", report.reason,
                            report.status);
    case Kind::Failed:
    // HandedOver has already returned above; it is listed only so the switch covers every kind.
    case Kind::HandedOver:
      break;
  }
  return report_failure(sys, "Varo agent installation failed: ", report.reason, report.status);
}

}  // namespace varo
