// cmd.exe looks the commands of its /C text up in its current directory and on PATH, which a
// standard user may write: the diagnostics name every command by its path in the system
// directory, whatever the machine's system directory is.
#include <gtest/gtest.h>

#include "control_fixture.h"
#include "install/transaction/diagnostics.h"

namespace varo::testing {
namespace {

class DiagnosticsPaths : public ControlTest {};

TEST_F(DiagnosticsPaths, CmdTextsNameTheToolsByTheirSystemPaths) {
  fw.system_dir = R"(D:\WINNT\System32)";
  (void)collect_copy_diagnostics(sys, R"(C:\Program Files\Varo\varo-agent.exe)", Error("locked"));
  std::vector<std::string> texts;
  for (const RecordedCommand& cmd : fw.commands)
    if (cmd.program == "cmd.exe") texts.push_back(cmd.args.at(1));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"(D:\WINNT\System32\openfiles.exe /query /fo csv /v 2>nul | D:\WINNT\System32\findstr.exe /I "varo-agent.exe")",
                       R"(D:\WINNT\System32\handle.exe -a "C:\Program Files\Varo\varo-agent.exe" 2>nul)",
                   }));
}

}  // namespace
}  // namespace varo::testing
