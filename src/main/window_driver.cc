#include "main/window_driver.h"

#include "core/text.h"
#include "core/url.h"
#include "install/agent/agent_log.h"
#include "install/download/build_signer.h"
#include "install/install_flow.h"
#include "install/run_record.h"
#include "startup/log.h"

namespace varo {

std::string install_status_text(InstallStage stage) {
  return "Installing\u2026 " + std::string(install_stage_name(stage));
}

void WindowProgress::stage_started(InstallStage stage) {
  if (!ad_hoc_) send_ui_event(queue_, UiEvent::status(install_status_text(stage)));
}

namespace {

void send_header(System& sys, UiEventQueue& queue, const InstallSettings& settings) {
  send_ui_event(queue, UiEvent::line("Varo Endpoint Installer"));
  send_ui_event(queue, UiEvent::line("Server:  " + display_url(settings.server_url)));
  if (!settings.site_id.empty()) send_ui_event(queue, UiEvent::line("Site ID: " + settings.site_id));
  // Only the length: the key itself never reaches the screen.
  if (!settings.enrollment_key.empty())
    send_ui_event(queue, UiEvent::line("Enrollment key: provided (" +
                                       std::to_string(settings.enrollment_key.size()) + " chars)"));
  if (auto warning = unauthenticated_build_warning(sys, settings.server_url)) {
    send_ui_event(queue, UiEvent::line(*warning));
    log::record(*warning);
  }
  send_ui_event(queue, UiEvent::line(""));
}

// The excerpt line by line, split as the result line is (CR LF is one break, a final break
// adds no empty line); the read-failure form is a single line.
void send_agent_log_tail(System& sys, UiEventQueue& queue, std::string_view withheld) {
  std::string tail = agent_log_tail_text(sys, kAgentLogTailLines, withheld);
  if (tail.empty()) return;
  send_ui_event(queue, UiEvent::line(""));
  for (std::string_view one : split_lines(tail)) send_ui_event(queue, UiEvent::line(std::string(one)));
}

void report_failure(System& sys, UiEventQueue& queue, std::string headline, const std::string& reason,
                    std::string status) {
  send_ui_event(queue, UiEvent::line(""));
  // A reason with line breaks (the agent's own enroll output) stays one event.
  send_ui_event(queue, UiEvent::line(headline + reason));
  send_ui_event(queue, UiEvent::line("Log file: " + log::file_path()));
  send_ui_event(queue, UiEvent::status(std::move(status)));
  print_result_line(sys, "INSTALL_FAILED:" + result_line_form(reason));
  send_ui_event(queue, UiEvent::finished(true));
}

}  // namespace

void report_window_outcome(System& sys, UiEventQueue& queue, const InstallOutcome& outcome, bool ad_hoc,
                           std::string_view withheld) {
  const OutcomeReport report = report_of(outcome, withheld);
  using Kind = OutcomeReport::Kind;
  if (report.kind == Kind::HandedOver) {
    // The elevated copy opens its own window and reports there; this one has nothing to show.
    send_ui_event(queue, UiEvent::quit(0));
    return;
  }
  send_agent_log_tail(sys, queue, withheld);
  switch (report.kind) {
    case Kind::Installed:
      send_ui_event(queue, UiEvent::line(""));
      send_ui_event(queue, UiEvent::line("Varo agent installation finished."));
      send_ui_event(queue, UiEvent::line(report.pid ? "VaroAgent service is running as PID " +
                                                          std::to_string(*report.pid) + "."
                                                    : std::string("VaroAgent service is running.")));
      send_ui_event(queue, UiEvent::line("The device should appear online in the Varo portal shortly."));
      send_ui_event(queue, UiEvent::status(ad_hoc ? "Connected to mainframe" : "Installation complete."));
      print_result_line(sys, "INSTALL_OK");
      send_ui_event(queue, UiEvent::finished(true));
      send_ui_event(queue, UiEvent::operator_name(std::nullopt));
      return;
    case Kind::RolledBack:
      return report_failure(sys, queue, "Installation failed and was rolled back: ", report.reason,
                            "Rolled back to previous build.");
    case Kind::Failed:
    case Kind::HandedOver:
      return report_failure(sys, queue, "Installation failed: ", report.reason, "Installation failed.");
  }
}

void run_window_install(System& sys, const InstallSettings& settings, SharedUiEventQueue queue) {
  const bool ad_hoc = settings.support_mode == SupportMode::AdHoc;
  send_header(sys, *queue, settings);
  send_ui_event(*queue, UiEvent::status(ad_hoc ? "Connecting to the matrix" : "Installing\u2026"));

  WindowProgress progress(sys, *queue, ad_hoc, settings.enrollment_key);
  report_window_outcome(sys, *queue, run_install(sys, settings, progress), ad_hoc, settings.enrollment_key);
}

}  // namespace varo
