// The console front end (--non-interactive): header, the install flow, the agent log excerpt,
// the outcome, and one result line for scripts as the last line of standard output.
#pragma once

#include <string>
#include <cstdint>
#include <optional>
#include <string_view>

#include "install/install_outcome.h"
#include "install/progress.h"
#include "startup/settings.h"
#include "platform/ports.h"

namespace varo {

// Progress as the console shows it: every line to standard output as it comes; the stages
// themselves leave no trace there. The enrollment key (`withheld`) never reaches the console:
// it is shown as its placeholder wherever a line would carry it.
class ConsoleProgress : public ProgressSink {
 public:
  explicit ConsoleProgress(System& sys, std::string withheld = {}) : sys_(sys), withheld_(std::move(withheld)) {}
  void line(std::string_view text) override;
  void stage_started(InstallStage) override {}
  void stage_finished(InstallStage, bool) override {}

 private:
  System& sys_;
  std::string withheld_;
};

// Exit statuses of a console run.
inline constexpr int kConsoleInstalled = 0;
inline constexpr int kConsoleFailed = 1;
inline constexpr int kConsoleRolledBack = 2;
// Another install run holds the machine; the status msiexec gives for the same case
// (ERROR_INSTALL_ALREADY_RUNNING), which management tools already treat as "try again later".
inline constexpr int kConsoleAnotherRun = 1618;

// What an install run's outcome says, built once for both front ends: which way it ended, the
// service's process, the reason with the enrollment key (`withheld`) as its placeholder, and
// the console's exit status. The words around it are each front end's own.
struct OutcomeReport {
  enum class Kind { Installed, RolledBack, Failed, HandedOver };
  Kind kind = Kind::Failed;
  std::optional<uint32_t> pid;          // Installed: the service's process, when the check saw one
  std::optional<uint32_t> copy_status;  // HandedOver: the elevated copy's exit status, when known
  std::string reason;                   // RolledBack, Failed
  int status = kConsoleFailed;          // but HandedOver, whose status report_elevated_copy gives
};
OutcomeReport report_of(const InstallOutcome& outcome, std::string_view withheld);

// Runs the install and returns the process's exit status (the README's table of exit statuses
// says what a script does with each): 0 after a successful install; 1 after a failed run that
// rolled nothing back; 2 after a run whose new build failed and whose previous build was put
// back; 1618 when another run holds the machine and this one changed nothing; after handing
// the run to an elevated copy, that copy's status (0 when it installed, 1 when it is unknown).
int run_console_install(System& sys, const InstallSettings& settings);

// What a console run calls itself in its result line and reports.
struct RunWords {
  std::string_view result;           // "INSTALL": INSTALL_OK, INSTALL_FAILED:<reason>
  std::string_view program;          // "installer", as in "the elevated installer"
  std::string_view copy_finished;    // printed when the elevated copy succeeded
  std::string_view failed_headline;  // "Varo agent installation failed: "
};
extern const RunWords kInstallWords;

// The failure on standard error with the log's path, then the result line; returns `status`.
int report_run_failure(System& sys, const RunWords& words, std::string_view headline, std::string_view reason,
                       int status);
// The elevated copy ran without this console; the script that started this run reads its
// result here, so the copy's status becomes this run's status and result line.
int report_elevated_copy(System& sys, const RunWords& words, std::optional<uint32_t> copy_status);

// The agent log excerpt on standard output; a read failure prints why, with a line feed. The
// enrollment key (`withheld`) is shown as its placeholder.
void print_agent_log_tail(System& sys, size_t lines, std::string_view withheld = {});

// The lines of a text joined with " | " (a final line break adds no empty line), so that a
// multi-line reason stays one result line.
std::string result_line_form(std::string_view text);

}  // namespace varo
