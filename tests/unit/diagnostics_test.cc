/*
 * Checks the diagnostics gathered when copying the agent binary fails, on the fixture's fake
 * Windows and fake service manager. run_for_diagnostics turns one command's result into text,
 * collect_copy_diagnostics runs four commands in a fixed order and joins their outputs under
 * headed sections after the failure line, and append_diagnostics_to_log adds such text to the
 * installer log under a divider. Each test checks both the text produced and the commands the fake
 * recorded.
 */
#include "install/transaction/diagnostics.h"

#include <gtest/gtest.h>

#include "control_fixture.h"

namespace varo::testing {
namespace {

class Diagnostics : public ControlTest {};

// Each case installs at most one canned cmd.exe answer. Standard error is appended under a
// "[stderr]" marker only when it holds more than whitespace, "(no output)" is added when no
// non-blank text remains, and bytes that are not valid UTF-8 become U+FFFD.
TEST_F(Diagnostics, CommandOutputText) {
  struct Case {
    const char* name;
    std::optional<CommandOutput> out;  // none: the program cannot be started
    std::string text;
  } cases[] = {
      {"standard output only", CommandOutput{0, "line\r\n", ""}, "line\r\n"},
      {"standard error only", CommandOutput{1, "", "'handle.exe' is not recognized\r\n"},
       "[stderr]\n'handle.exe' is not recognized\r\n"},
      {"both, run together", CommandOutput{1, "out", "err\n"}, "out[stderr]\nerr\n"},
      {"blank standard error is left out", CommandOutput{0, "out\n", " \r\n\t"}, "out\n"},
      {"nothing at all", CommandOutput{9009, "", ""}, "(no output)\n"},
      {"blank output keeps its blanks", CommandOutput{0, " \r\n", ""}, " \r\n(no output)\n"},
      {"invalid UTF-8", CommandOutput{0, "Zugriff \x81", ""}, "Zugriff \xEF\xBF\xBD"},
      {"cannot start", std::nullopt, "failed to run cmd.exe: program not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the handlers keeps an earlier case's answer from serving this one; with none
    // installed, the fake cannot start cmd.exe, which gives the "cannot start" text.
    fw.command_handlers.clear();
    if (c.out) answer("cmd.exe", *c.out);
    EXPECT_EQ(run_for_diagnostics(sys, "cmd.exe", "/C", "x"), c.text);
  }
  EXPECT_EQ(fw.commands.back().args, (std::vector<std::string>{"/C", "x"}));
  EXPECT_EQ(fw.commands.back().flags, kCreateNoWindow);
}

TEST_F(Diagnostics, CollectsTheFourSectionsInOrder) {
  uint32_t agent = scm.start_process("varo-agent.exe");
  scm.add_service("VaroAgent", R"("C:\Program Files\Varo\varo-agent.exe" service)");
  std::string text = collect_copy_diagnostics(sys, where::kAgentExe, Error(FakeWindows::kSharingViolation));
  const std::string pid = std::to_string(agent);
  // The PID is right-aligned so that image name and PID end at a fixed column: a four-digit PID
  // gets 16 spaces.
  EXPECT_EQ(text,
            "copy to C:\\Program Files\\Varo\\varo-agent.exe failed: " + std::string(FakeWindows::kSharingViolation) +
                "\n"
                "\n=== openfiles /query (filtered for varo-agent.exe) ===\n(no output)\n"
                "\n=== handle.exe -a (if available on PATH) ===\n(no output)\n"
                "\n=== tasklist /FI \"IMAGENAME eq varo-agent.exe\" ===\n"
                "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
                "========================= ======== ================ =========== ============\r\n"
                "varo-agent.exe" + std::string(20 - pid.size(), ' ') + pid +
                " Services                   0     12,345 K\r\n"
                "\n=== sc.exe queryex VaroAgent ===\n" +
                FakeScm::service_block(*scm.service("VaroAgent"), true));
  std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"cmd.exe",
       {"/C", "C:\\Windows\\system32\\openfiles.exe /query /fo csv /v 2>nul | C:\\Windows\\system32\\findstr.exe "
              "/I \"varo-agent.exe\""}},
      {"cmd.exe", {"/C", "C:\\Windows\\system32\\handle.exe -a \"C:\\Program Files\\Varo\\varo-agent.exe\" 2>nul"}},
      {"tasklist.exe", {"/FI", "IMAGENAME eq varo-agent.exe"}},
      {"sc.exe", {"queryex", "VaroAgent"}}};
  ASSERT_EQ(fw.commands.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fw.commands[i].program, expected[i].first);
    EXPECT_EQ(fw.commands[i].args, expected[i].second);
  }
}

TEST_F(Diagnostics, TheBlockIsAppendedWithoutTimestamp) {
  fw.write_file(where::kInstallerLog, "earlier line\n");
  // No timestamp is added: the block follows the earlier content under its divider and ends with
  // an extra newline.
  append_diagnostics_to_log(sys, "copy to x failed: y\n(no output)\n");
  EXPECT_EQ(fw.file(where::kInstallerLog),
            "earlier line\n----- installer diagnostics -----\ncopy to x failed: y\n(no output)\n\n");
}

TEST_F(Diagnostics, AMissingLogFolderIsCreated) {
  log::reset_for_tests();
  fw.directories.erase(FakeWindows::key(where::kDataDir));
  fw.files.erase(FakeWindows::key(where::kInstallerLog));
  append_diagnostics_to_log(sys, "text");
  EXPECT_EQ(fw.file(where::kInstallerLog), "----- installer diagnostics -----\ntext\n");
}

TEST_F(Diagnostics, AnUnwritableLogLosesTheBlockSilently) {
  fw.write_file(where::kInstallerLog, "kept\n");
  // With writing denied, the block is dropped and nothing reaches standard output or standard
  // error.
  fw.fault(where::kInstallerLog).write_denied = true;
  append_diagnostics_to_log(sys, "text");
  EXPECT_EQ(fw.file(where::kInstallerLog), "kept\n");
  EXPECT_EQ(fw.out, "");
  EXPECT_EQ(fw.err, "");
}

}  // namespace
}  // namespace varo::testing
