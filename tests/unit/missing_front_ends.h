// Front ends that each say on standard error that they are missing and end the run with status
// 1: a test sets the ones it drives, and any other that runs shows in the output.
#pragma once

#include <string>

#include "main/dispatch.h"

namespace varo::testing {

inline FrontEnds missing_front_ends(System& sys) {
  auto missing = [&sys](const char* what) {
    sys.host.write_stderr(std::string("Error: ") + what + " is not available in this build\n");
    return 1;
  };
  FrontEnds fe;
  fe.banner = [missing](WindowLabel) { return missing("the support banner"); };
  fe.window = [missing](WindowLabel, InstallSettings) { return missing("the installer window"); };
  fe.uninstall = [missing](std::vector<std::string>, bool) { return missing("the uninstaller"); };
  fe.console = [](InstallSettings) -> Result<int> {
    return fail("the console installer is not available in this build");
  };
  return fe;
}

}  // namespace varo::testing
