// The front end of --uninstall: the removal's progress on standard output and one result line
// for scripts, UNINSTALL_OK or UNINSTALL_FAILED:<reason>, with the install's exit statuses.
#pragma once

#include <string>
#include <vector>

#include "platform/ports.h"

namespace varo {

struct UninstallReport {
  int status = 0;
  // One sentence for whoever started it without a console (Installed apps): empty when an
  // elevated copy took the run over and reports itself.
  std::string summary;
};

// `arguments` is the command line without the program; `wait` (a scripted run) makes an
// unelevated run wait for its elevated copy and report its status.
UninstallReport run_console_uninstall(System& sys, const std::vector<std::string>& arguments, bool wait);

}  // namespace varo
