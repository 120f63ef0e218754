// What an install leaves for later: the task through which a standard user ends a support
// session, and the agent's entry in Installed apps with its uninstaller.
#include <gtest/gtest.h>

#include "core/locations.h"
#include "core/text.h"
#include "fake_windows.h"
#include "install/support_session/banner_registration.h"
#include "install/support_session/end_session_task.h"
#include "install/uninstall/uninstall_entry.h"
#include "stamp_tool.h"
#include "startup/payload.h"

namespace varo::testing {
namespace {

// UTF-16 LE with a byte order mark back to UTF-8 (ASCII is all these files hold here).
std::string from_utf16le(const std::string& bytes) {
  EXPECT_TRUE(bytes.starts_with("\xFF\xFE"));
  std::string out;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    EXPECT_EQ(bytes[i + 1], '\0');
    out += bytes[i];
  }
  return out;
}

// A machine whose tools answer as scripted and keep what they were given to read.
struct Machine {
  Machine() {
    fw.on_command([this](const RecordedCommand& c) -> std::optional<Result<CommandOutput>> {
      const std::string& file = c.program == "schtasks.exe" && c.args.size() > 4   ? c.args[4]
                                : c.program == "reg.exe" && c.args.size() == 2 && c.args[0] == "import" ? c.args[1]
                                                                                          : std::string();
      if (!file.empty()) given[c.program] = fw.file(file).value_or("(missing)");
      return CommandOutput{exit_code, "", exit_code ? "ERROR: Access is denied.\r\n" : ""};
    });
    (void)fw.create_directories(where::kInstallDir);
    (void)fw.create_directories(where::kDataDir);
  }
  FakeWindows fw;
  System sys = fw.system();
  uint32_t exit_code = 0;
  std::map<std::string, std::string> given;  // program -> the file it was given to read
};

TEST(EndSessionTask, RunsAsSystemForInteractiveUsersAndOnlyWritesTheMarker) {
  Machine m;
  m.fw.environment["ProgramData"] = R"(D:\Data & "More")";
  ASSERT_TRUE(register_end_session_task(m.sys));
  ASSERT_EQ(m.fw.commands.size(), 1u);
  EXPECT_EQ(m.fw.commands[0].args, (std::vector<std::string>{"/Create", "/TN", "VaroEndSupportSession", "/XML",
                                                              R"(C:\ProgramData\Varo\end-support-session-task.xml)",
                                                              "/F"}));
  const std::string xml = from_utf16le(m.given["schtasks.exe"]);
  EXPECT_NE(xml.find("<UserId>S-1-5-18</UserId>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<SecurityDescriptor>D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFXSD;;;IU)</SecurityDescriptor>"),
            std::string::npos);
  // The marker of the support data folder, the only thing the action names; the folder's
  // characters cannot break out of the XML.
  EXPECT_NE(xml.find("<Command>%windir%\\System32\\cmd.exe</Command><Arguments>/d /c type nul &gt; "
                     "&quot;D:\\Data &amp; &quot;More&quot;\\Varo\\adhoc_end_requested&quot;</Arguments>"),
            std::string::npos)
      << xml;
  EXPECT_EQ(xml.find("<Triggers>"), std::string::npos) << "on demand only";
  EXPECT_FALSE(m.fw.file(R"(C:\ProgramData\Varo\end-support-session-task.xml)")) << "the definition is removed";

  Machine refused;
  refused.exit_code = 1;
  auto failed = register_end_session_task(refused.sys);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(), "schtasks.exe /Create failed: ERROR: Access is denied.\r\n");
}

TEST(EndSessionTask, AdHocRegistrationAddsItAndAPersistentOneRemovesIt) {
  Machine m;
  m.fw.own_image = "MZ the installer";
  ASSERT_TRUE(update_banner_registration(m.sys, SupportMode::AdHoc));
  ASSERT_TRUE(update_banner_registration(m.sys, SupportMode::Persistent));
  std::vector<std::vector<std::string>> schtasks;
  for (const auto& c : m.fw.commands)
    if (c.program == "schtasks.exe") schtasks.push_back({c.args[0], c.args[2]});
  EXPECT_EQ(schtasks, (std::vector<std::vector<std::string>>{{"/Create", "VaroEndSupportSession"},
                                                             {"/Delete", "VaroEndSupportSession"}}));

  // A machine whose task scheduler refuses: the session still runs, the install goes on.
  Machine refused;
  refused.fw.own_image = "MZ the installer";
  refused.fw.on_command([](const RecordedCommand& c) -> std::optional<Result<CommandOutput>> {
    return CommandOutput{c.program == "schtasks.exe" ? 1u : 0u, "", ""};
  });
  EXPECT_TRUE(update_banner_registration(refused.sys, SupportMode::AdHoc));
}

TEST(UninstallEntry, ListsTheAgentWithItsUninstallerAndReplacesAnEarlierEntry) {
  Machine m;
  const std::string program = std::string("MZ\x90\0 the installer as built", 28);
  m.fw.own_image = program + encode_footer(R"({"server_url":"https://p","enrollment_key":"SECRET-9"})");
  m.fw.put_file(where::kAgentExe, std::string(5000, 'A'));
  ASSERT_TRUE(write_uninstall_entry(m.sys, "2.4.1"));
  EXPECT_EQ(m.fw.file(kUninstallerExe), program) << "the installer as built, without the site's key";

  const std::string reg = from_utf16le(m.given["reg.exe"]);
  const std::string key = R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VaroAgent)";
  EXPECT_TRUE(reg.starts_with("Windows Registry Editor Version 5.00\r\n\r\n[-" + key + "]\r\n\r\n[" + key + "]\r\n"))
      << reg;
  for (const char* line : {
           R"("DisplayName"="Varo Agent")",
           R"("DisplayVersion"="2.4.1")",
           R"("Publisher"="Varo")",
           R"("InstallLocation"="C:\\Program Files\\Varo")",
           R"("DisplayIcon"="C:\\Program Files\\Varo\\varo-agent.exe,0")",
           R"("EstimatedSize"=dword:00000005)",  // 5000 + 28 bytes, in KiB rounded up
           R"("NoModify"=dword:00000001)",
           R"("NoRepair"=dword:00000001)",
           R"("UninstallString"="\"C:\\Program Files\\Varo\\varo-uninstall.exe\" --uninstall")",
           R"("QuietUninstallString"="\"C:\\Program Files\\Varo\\varo-uninstall.exe\" --uninstall --non-interactive")",
       })
    EXPECT_NE(reg.find(std::string(line) + "\r\n"), std::string::npos) << line << "\n" << reg;
  EXPECT_FALSE(m.fw.file(R"(C:\ProgramData\Varo\uninstall-entry.reg)")) << "the .reg file is removed";

  EXPECT_EQ(uninstall_entry_reg_text({std::nullopt, 0}).find("DisplayVersion"), std::string::npos)
      << "no version is shown rather than a wrong one";

  Machine refused;
  refused.fw.own_image = program;
  refused.exit_code = 1;
  auto failed = write_uninstall_entry(refused.sys, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(), "reg.exe import failed: ERROR: Access is denied.\r\n");
}

TEST(Utf16, SurrogatePairsAndInvalidBytes) {
  EXPECT_EQ(utf16le_with_bom("A\xC3\xA9"), std::string("\xFF\xFE" "A\0\xE9\0", 6));
  EXPECT_EQ(utf16le_with_bom("\xF0\x9F\x98\x80"), std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6));
  EXPECT_EQ(utf16le_with_bom("\xFF"), std::string("\xFF\xFE\xFD\xFF", 4));
}

}  // namespace
}  // namespace varo::testing
