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
      if (c.program == "schtasks.exe" && !file.empty()) {
        const std::string folder = file.substr(0, file.rfind('\\'));
        folder_held_while_read = fw.held_folders.contains(FakeWindows::key(folder));
        folder_secured_while_read = fw.secured(file) && !fw.may_create(FakeWindows::standard_user(), file);
      }
      return CommandOutput{exit_code, "", exit_code ? "ERROR: Access is denied.\r\n" : ""};
    });
    (void)fw.create_directories(where::kInstallDir);
    (void)fw.create_directories(where::kDataDir);
  }
  FakeWindows fw;
  System sys = fw.system();
  uint32_t exit_code = 0;
  std::map<std::string, std::string> given;  // program -> the file it was given to read
  bool folder_held_while_read = false;
  bool folder_secured_while_read = false;
};

TEST(EndSessionTask, RunsAsSystemForInteractiveUsersAndOnlyWritesTheMarker) {
  Machine m;
  m.fw.environment["ProgramData"] = R"(C:\Users\eve\pd)";  // the user's, never followed
  m.fw.program_data = R"(D:\Data & "More")";
  ASSERT_TRUE(register_end_session_task(m.sys));
  ASSERT_EQ(m.fw.commands.size(), 1u);
  // The definition lies in a folder of its own, made for this run (process 8000) with the
  // administrators' descriptor and held open while schtasks reads it.
  const std::string folder = R"(C:\ProgramData\Varo\end-session-task.8000)";
  EXPECT_EQ(m.fw.commands[0].args, (std::vector<std::string>{"/Create", "/TN", "VaroEndSupportSession", "/XML",
                                                              folder + R"(\end-support-session-task.xml)", "/F"}));
  EXPECT_TRUE(m.folder_held_while_read);
  EXPECT_TRUE(m.folder_secured_while_read);
  EXPECT_TRUE(m.fw.held_folders.empty()) << "let go once schtasks has read it";
  EXPECT_FALSE(m.fw.exists(folder)) << "the definition and its folder are removed";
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

  // Something already at the folder's name (made by someone else, or left by a run cut off with
  // the same process id) is never used: no task is registered from it, and it stays as it was.
  Machine taken;
  taken.fw.put_file(folder + R"(\end-support-session-task.xml)", "someone's definition");
  auto not_made = register_end_session_task(taken.sys);
  ASSERT_FALSE(not_made);
  EXPECT_EQ(not_made.error().one_line(), "making " + folder + ": " + FakeWindows::kAlreadyExists);
  EXPECT_TRUE(taken.fw.commands.empty());
  EXPECT_EQ(taken.fw.file(folder + R"(\end-support-session-task.xml)"), "someone's definition");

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
  // An earlier install's entry, with a value this one does not write.
  m.fw.registry_keys[FakeWindows::key(kUninstallSubkey)] = {{"DisplayVersion", std::string("1.0")},
                                                            {"SystemComponent", uint32_t{1}}};
  ASSERT_TRUE(write_uninstall_entry(m.sys, "2.4.1"));
  EXPECT_EQ(m.fw.file(kUninstallerExe), program) << "the installer as built, without the site's key";

  const std::string quoted = R"("C:\Program Files\Varo\varo-uninstall.exe" --uninstall)";
  const std::vector<RegistryValue> want = {
      {"DisplayName", std::string("Varo Agent")},
      {"DisplayVersion", std::string("2.4.1")},
      {"Publisher", std::string("Varo")},
      {"InstallLocation", std::string(R"(C:\Program Files\Varo)")},
      {"DisplayIcon", std::string(R"(C:\Program Files\Varo\varo-agent.exe,0)")},
      {"EstimatedSize", uint32_t{5}},  // 5000 + 28 bytes, in KiB rounded up
      {"NoModify", uint32_t{1}},
      {"NoRepair", uint32_t{1}},
      {"UninstallString", quoted},
      {"QuietUninstallString", quoted + " --non-interactive"},
  };
  const auto* written = m.fw.registry_key(R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VaroAgent)");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, want);
  EXPECT_TRUE(m.fw.commands.empty()) << "no tool, no file for a tool to read";
  EXPECT_TRUE(m.fw.list_files(where::kDataDir).value_or(std::vector<std::string>{"?"}).empty());

  std::vector<RegistryValue> unversioned = uninstall_entry_values({std::nullopt, 0});
  EXPECT_TRUE(std::none_of(unversioned.begin(), unversioned.end(),
                           [](const RegistryValue& v) { return v.name == "DisplayVersion"; }))
      << "no version is shown rather than a wrong one";
  EXPECT_EQ(std::get<uint32_t>(uninstall_entry_values({std::nullopt, uint64_t{1} << 40})[4].data), 0xFFFFFFFFu)
      << "a size beyond a DWORD is shown as the largest one";

  remove_uninstall_entry(m.sys);
  EXPECT_FALSE(m.fw.registry_key(kUninstallSubkey));
  remove_uninstall_entry(m.sys);  // none left: nothing to report

  Machine refused;
  refused.fw.own_image = program;
  refused.fw.registry_denied.insert(FakeWindows::key(kUninstallSubkey));
  auto failed = write_uninstall_entry(refused.sys, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(),
            "writing the Installed apps entry: creating "
            R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VaroAgent: Access is denied. (os error 5))");
}

TEST(Utf16, SurrogatePairsAndInvalidBytes) {
  EXPECT_EQ(utf16le_with_bom("A\xC3\xA9"), std::string("\xFF\xFE" "A\0\xE9\0", 6));
  EXPECT_EQ(utf16le_with_bom("\xF0\x9F\x98\x80"), std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6));
  EXPECT_EQ(utf16le_with_bom("\xFF"), std::string("\xFF\xFE\xFD\xFF", 4));
}

}  // namespace
}  // namespace varo::testing
