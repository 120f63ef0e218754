// The worker's body in a window run: the header, the install flow, the agent log excerpt and
// the outcome reach the window as UI events; the result line for scripts goes to standard
// output as in a console run.
#pragma once

#include <string>

#include "install/install_outcome.h"
#include "install/progress.h"
#include "main/console_driver.h"
#include "startup/settings.h"
#include "platform/ports.h"
#include "ui/ui_event_queue.h"

namespace varo {

// The status line while a stage runs: "Installing…" followed by what the flow is
// doing, so a long download or a slow service start does not look like a hang.
std::string install_status_text(InstallStage stage);

// Progress of a window run: lines to standard output exactly as the console prints them, and
// (install look only) the stage entered as the window's status line. The support look keeps
// the banner's own status.
class WindowProgress : public ConsoleProgress {
 public:
  WindowProgress(System& sys, UiEventQueue& queue, bool ad_hoc, std::string withheld = {})
      : ConsoleProgress(sys, std::move(withheld)), queue_(queue), ad_hoc_(ad_hoc) {}
  void stage_started(InstallStage stage) override;

 private:
  UiEventQueue& queue_;
  bool ad_hoc_;
};

// After the flow: the agent log excerpt, the outcome's lines and status, the result line on
// standard output, then Finished. The enrollment key (`withheld`) is shown as its placeholder
// wherever the excerpt or the reason would carry it.
void report_window_outcome(System& sys, UiEventQueue& queue, const InstallOutcome& outcome, bool ad_hoc,
                           std::string_view withheld = {});

// Runs on the window run's worker thread until the outcome is shown; releases the worker's
// share of the queue when it returns. The window decides the exit status.
void run_window_install(System& sys, const InstallSettings& settings, SharedUiEventQueue queue);

}  // namespace varo
