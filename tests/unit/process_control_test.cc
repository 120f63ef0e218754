#include "install/service/process_control.h"

#include <gtest/gtest.h>

#include "control_fixture.h"
#include "recording_sink.h"
#include "core/text.h"

namespace varo::testing {
namespace {

class ProcessControl : public ControlTest {};

// tasklist /NH /FO CSV lines as the tool prints them; the memory column holds a thousands
// separator (a comma in English, a dot or a space elsewhere).
TEST_F(ProcessControl, FindByImageReadsTheSecondCsvColumn) {
  struct Case {
    const char* name;
    CommandOutput out;
    std::vector<uint32_t> pids;
  } cases[] = {
      {"nothing matches", {0, "INFO: No tasks are running which match the specified criteria.\r\n", ""}, {}},
      {"nothing matches, exit 1, message on stderr",
       {1, "", "INFO: No tasks are running which match the specified criteria.\r\n"}, {}},
      {"localised message has no comma", {0, "Information : aucune t\xC3\xA2" "che en service ne correspond aux crit\xC3\xA8res sp\xC3\xA9" "cifi\xC3\xA9s.\r\n", ""}, {}},
      {"two processes, commas in the memory column",
       {0, "\"varo-agent.exe\",\"4242\",\"Services\",\"0\",\"12,345 K\"\r\n"
           "\"varo-agent.exe\",\"4250\",\"Console\",\"1\",\"120,000 K\"\r\n", ""},
       {4242, 4250}},
      {"a non-numeric second column is skipped",
       {0, "\"varo-agent.exe\",\"N/A\",\"Services\"\r\n\"varo-agent.exe\",\"17\",\"Services\",\"0\",\"1.234.567 K\"\r\n", ""},
       {17}},
      {"one field only", {0, "\"varo-agent.exe\"\r\n", ""}, {}},
      {"space outside the quotes, plus sign", {0, "  \"varo-agent.exe\" , \"+8\" ,\"x\"  \r\n", ""}, {8}},
      {"space inside the quotes is not a number", {0, "\"a\",\" 8 \",\"x\"\r\n", ""}, {}},
      {"overflow", {0, "\"a\",\"4294967296\"\r\n\"a\",\"4294967295\"\r\n", ""}, {4294967295u}},
      {"exit code ignored", {5, "\"a\",\"12\"\n", ""}, {12}},
      {"bare LF and blank lines", {0, "\n\n\"a\",\"3\"\n\n\"a\",\"4\"", ""}, {3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.command_handlers.clear();
    answer("tasklist.exe", c.out);
    auto pids = find_processes_by_image(sys, "varo-agent.exe");
    ASSERT_TRUE(pids.has_value());
    EXPECT_EQ(*pids, c.pids);
  }
  EXPECT_EQ(fw.commands.back().args,
            (std::vector<std::string>{"/FI", "IMAGENAME eq varo-agent.exe", "/NH", "/FO", "CSV"}));
  EXPECT_EQ(fw.commands.back().flags, kCreateNoWindow);
  fw.command_handlers.clear();
  EXPECT_EQ(find_processes_by_image(sys, "x").error().one_line(), "tasklist /FI IMAGENAME: program not found");
}

TEST_F(ProcessControl, FindByImageSeesTheFakeMachine) {
  uint32_t a = scm.start_process("varo-agent.exe");
  scm.start_process("notepad.exe");
  uint32_t b = scm.start_process("VARO-AGENT.EXE");
  EXPECT_EQ(find_processes_by_image(sys, "varo-agent.exe"), (std::vector<uint32_t>{a, b}));
  EXPECT_EQ(find_processes_by_image(sys, "varo-agent.exe.old"), std::vector<uint32_t>{});
}

TEST_F(ProcessControl, CimQueryReadsTheFirstLine) {
  struct Case {
    const char* name;
    CommandOutput out;
    std::optional<uint32_t> pid;
  } cases[] = {
      {"running", {0, "4242\r\n", ""}, 4242},
      {"stopped service prints 0", {0, "0\r\n", ""}, std::nullopt},
      {"no such service prints nothing", {0, "", ""}, std::nullopt},
      {"blank first line", {0, "\r\n4242\r\n", ""}, std::nullopt},
      {"padded", {0, "  4242  \r\nmore\r\n", ""}, 4242},
      {"not a number", {0, "ProcessId\r\n", ""}, std::nullopt},
      {"failed run", {1, "4242\r\n", "Get-CimInstance : Access denied \r\n"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.command_handlers.clear();
    answer("powershell.exe", c.out);
    auto pid = query_service_pid_wmi(sys, "VaroAgent");
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(*pid, c.pid);
  }
  EXPECT_EQ(fw.commands.back().args,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                      "(Get-CimInstance Win32_Service -Filter \"Name='VaroAgent'\").ProcessId"}));
  fw.command_handlers.clear();
  EXPECT_EQ(query_service_pid_wmi(sys, "VaroAgent").error().one_line(),
            "powershell Get-CimInstance Win32_Service: program not found");
}

TEST_F(ProcessControl, KillTreeAcceptsGoneAndPartlyEnded) {
  const std::string denied =
      "ERROR: The process with PID 4242 (child process of PID 688) could not be terminated.\r\n"
      "Reason: Access is denied.\r\n";
  struct Case {
    const char* name;
    CommandOutput out;
    std::optional<std::string> error;
  } cases[] = {
      {"ended", {0, "SUCCESS: The process with PID 4242 (child process of PID 688) has been terminated.\r\n", ""},
       std::nullopt},
      {"already gone", {128, "", "ERROR: The process \"4242\" not found.\r\n"}, std::nullopt},
      {"gone while the tree was ended",
       {1, "", "ERROR: The process with PID 6924 (child process of PID 6736) could not be terminated.\r\n"
               "Reason: There is no running instance of the task.\r\n"},
       std::nullopt},
      {"part of the tree ended",
       {1, "SUCCESS: The process with PID 4250 (child process of PID 4242) has been terminated.\r\n", denied},
       std::nullopt},
      {"refused", {1, "", denied}, "taskkill failed: " + denied},
      {"both streams in the message", {255, "out\r\n", "err\r\n"}, "taskkill failed: out\r\nerr\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.command_handlers.clear();
    answer("taskkill.exe", c.out);
    auto killed = kill_process_tree(sys, 4242);
    EXPECT_EQ(killed ? std::nullopt : std::optional(killed.error().one_line()), c.error);
  }
  EXPECT_EQ(fw.commands.back().args, (std::vector<std::string>{"/F", "/T", "/PID", "4242"}));
  fw.command_handlers.clear();
  EXPECT_EQ(kill_process_tree(sys, 1).error().one_line(), "taskkill /F /T /PID: program not found");
}

TEST_F(ProcessControl, ForceKillKillsEachPidOnceAndLogsIt) {
  uint32_t worker = scm.start_process("varo-agent.exe");
  uint32_t child = scm.start_process("helper.exe", "", worker);
  std::set<uint32_t> killed;
  force_kill(sys, sys_progress, killed, worker, "leftover varo-agent process");
  force_kill(sys, sys_progress, killed, worker, "service worker (sc queryex)");
  EXPECT_EQ(scm.killed, (std::vector<uint32_t>{child, worker}));
  EXPECT_EQ(killed, std::set<uint32_t>{worker});
  EXPECT_EQ(argv_of("taskkill.exe").size(), 1u);
  EXPECT_EQ(printed(), "Force-killed process tree for PID " + std::to_string(worker) +
                           " (leftover varo-agent process).\n");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             " WARN force-killing process pid=" + std::to_string(worker) +
                             " what=\"leftover varo-agent process\""}));
}

TEST_F(ProcessControl, ForceKillOfAGoneProcessIsReportedAsKilled) {
  std::set<uint32_t> killed;
  force_kill(sys, sys_progress, killed, 9999, "service worker (WMI)");
  EXPECT_EQ(printed(), "Force-killed process tree for PID 9999 (service worker (WMI)).\n");
}

TEST_F(ProcessControl, ForceKillLogsARefusalAndPrintsNothing) {
  uint32_t pid = scm.start_process("varo-agent.exe");
  scm.processes[pid].protected_process = true;
  std::set<uint32_t> killed;
  force_kill(sys, sys_progress, killed, pid, "say \"x\"");
  EXPECT_FALSE(contains(fw.out, "Force-killed"));
  EXPECT_TRUE(scm.alive(pid));
  // Byte for byte: the error value is unquoted, so the tool's line breaks continue the line.
  const std::string p = std::to_string(pid);
  const std::string at = "2023-11-14T22:13:20.000000Z";
  EXPECT_EQ(fw.file(where::kInstallerLog),
            at + "  WARN force-killing process pid=" + p + " what=\"say \\\"x\\\"\"\n" +
            at + "  WARN taskkill /F /T failed error=taskkill failed: ERROR: The process with PID " + p +
            " (child process of PID 0) could not be terminated.\r\nReason: Access is denied.\r\n pid=" + p +
            " what=\"say \\\"x\\\"\"\n");
}

TEST_F(ProcessControl, ForceKillNeverEndsTheInstallerItself) {
  fw.exe_path = R"(C:\Program Files\Varo\varo-support.exe)";
  std::set<uint32_t> killed;
  force_kill(sys, sys_progress, killed, fw.pid, "leftover varo-agent process");
  EXPECT_FALSE(scm.installer_killed);
  EXPECT_TRUE(killed.empty());
  EXPECT_TRUE(argv_of("taskkill.exe").empty());
  EXPECT_EQ(fw.file(where::kInstallerLog), "");
}

}  // namespace
}  // namespace varo::testing
