#include "main/console_driver.h"


#include "install/agent_log.h"
#include "install/install_flow.h"
#include "startup/log.h"

namespace varo {

std::string result_line_form(std::string_view text) { return join_lines(text); }

namespace {

void print_header(System& sys, const InstallSettings& settings) {
  sys.host.write_stdout("Varo Endpoint Installer\n");
  sys.host.write_stdout("------------------------\n");
  sys.host.write_stdout("Server:  " + settings.server_url + "\n");
  if (!settings.site_id.empty()) sys.host.write_stdout("Site ID: " + settings.site_id + "\n");
  // Only the length: the key itself never reaches the console.
  if (!settings.enrollment_key.empty())
    sys.host.write_stdout(
        "Enrollment key: provided (" + std::to_string(settings.enrollment_key.size()) + " chars)\n");
  sys.host.write_stdout("\n");
}

void report_failure(System& sys, std::string_view headline, std::string_view reason, int status) {
  sys.host.write_stderr(std::string(headline) + std::string(reason) + "\n");
  sys.host.write_stderr(std::string("Log file: ") + log::kLogFilePath + "\n");
  sys.host.write_stdout("INSTALL_FAILED:" + result_line_form(reason) + "\n");
  sys.host.exit_process(status);
}

}  // namespace

void run_console_install(System& sys, const InstallSettings& settings) {
  print_header(sys, settings);
  InstallOutcome outcome = run_install(sys, settings);

  sys.host.write_stdout("\n");
  print_agent_log_tail(sys, kAgentLogTailLines);
  sys.host.write_stdout("\n");

  if (auto* installed = outcome.if_installed()) {
    sys.host.write_stdout("Varo agent installation finished.\n");
    if (installed->pid)
      sys.host.write_stdout(
          "The VaroAgent Windows service is running as PID " + std::to_string(*installed->pid) + ".\n");
    else
      sys.host.write_stdout("The VaroAgent Windows service is running.\n");
    sys.host.write_stdout("Open the Varo portal and the device should appear online shortly.\n");
    sys.host.write_stdout("\n");
    sys.host.write_stdout("INSTALL_OK\n");
    return;
  }
  if (auto* rolled_back = outcome.if_rolled_back())
    report_failure(sys, "Varo agent installation failed and was rolled back: ", rolled_back->message, 2);
  report_failure(sys, "Varo agent installation failed: ", outcome.if_failed()->error.one_line(), 1);
}

}  // namespace varo
