#include "core/child_start.h"

#include <gtest/gtest.h>

namespace varo {
namespace {

// The folders a tool name is looked up in: for the Windows tools the installer runs, their
// system folder alone, so that a copy planted on PATH (or a powershell.exe in System32 itself,
// where it does not belong) is never taken.
TEST(ChildStart, WindowsToolsComeFromTheirSystemFolderOnly) {
  const std::string system = R"(C:\Windows\system32)";
  const std::string powershell_dir = R"(C:\Windows\system32\WindowsPowerShell\v1.0)";
  struct Case {
    const char* program;
    std::optional<std::string> dir;
  } cases[] = {
      {"sc.exe", system},         {"TASKLIST.EXE", system}, {"taskkill", system},
      {"cmd.exe", system},        {"reg.exe", system},      {"openfiles", system},
      {"findstr.exe", system},    {"schtasks.exe", system}, {"powershell.exe", powershell_dir},
      {"PowerShell", powershell_dir},
      // Not a Windows tool: the general search applies (and the diagnostics name handle.exe
      // by its full system path instead).
      {"handle.exe", std::nullopt},
      {"echoargs", std::nullopt},
      {"sc.exe.bak", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(system_tool_dir(c.program, system), c.dir);
  }
}

TEST(ChildStart, EnvironmentGetsTheSwitchOnceAndStaysSorted) {
  struct Case {
    const char* name;
    std::vector<std::string> parent;
    std::vector<std::string> child;
  } cases[] = {
      {"added in order",
       {"=C:=C:\\Users\\admin\\Downloads", "ALLUSERSPROFILE=C:\\ProgramData", "Path=C:\\Windows", "windir=C:\\Windows"},
       {"=C:=C:\\Users\\admin\\Downloads", "ALLUSERSPROFILE=C:\\ProgramData", "NoDefaultCurrentDirectoryInExePath=1",
        "Path=C:\\Windows", "windir=C:\\Windows"}},
      {"a value the user set is replaced, whatever its case",
       {"nodefaultcurrentdirectoryinexepath=0", "TEMP=C:\\Temp"},
       {"NoDefaultCurrentDirectoryInExePath=1", "TEMP=C:\\Temp"}},
      {"an empty environment", {}, {"NoDefaultCurrentDirectoryInExePath=1"}},
      {"upper-case order: an underscore sorts after the letters",
       {"_X=1", "ZED=2"},
       {"NoDefaultCurrentDirectoryInExePath=1", "ZED=2", "_X=1"}},
      {"a name that only starts the same stays",
       {"NoDefaultCurrentDirectoryInExePathX=5"},
       {"NoDefaultCurrentDirectoryInExePath=1", "NoDefaultCurrentDirectoryInExePathX=5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(environment_with(c.parent, kNoCurrentDirectorySearch, "1"), c.child);
  }
}

}  // namespace
}  // namespace varo
