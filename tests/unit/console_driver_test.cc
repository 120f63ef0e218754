#include "main/console_driver.h"

#include <gtest/gtest.h>

#include "install_machine.h"

namespace varo::testing {
namespace {

// Runs the console front end; the exit status it hands back to the entry.
int run_console(InstallMachine& m) { return run_console_install(m.sys, m.settings); }

std::string last_line(const std::string& out) {
  auto lines = lines_of(out);
  return lines.empty() ? "" : lines.back();
}

const std::string kHeader =
    "Varo Endpoint Installer\n"
    "------------------------\n"
    "Server:  https://portal.example.test\n"
    "Site ID: site-42\n"
    "Enrollment key: provided (26 chars)\n"
    "\n";
const std::string kLogTail =
    "\n\t--- last 2 line(s) of C:\\ProgramData\\Varo\\agent.log ---\nagent started\nenrolled\n\n";

TEST(ConsoleDriver, SuccessfulRunEndsWithInstallOk) {
  InstallMachine m;
  m.older_agent();
  m.fw.put_file(where::kAgentLog, "agent started\r\nenrolled\r\n");

  EXPECT_EQ(run_console(m), 0);

  const uint32_t pid = m.scm.service(where::kServiceName)->pid;
  EXPECT_TRUE(m.fw.out.starts_with(kHeader + "Running as administrator.\n")) << m.fw.out;
  EXPECT_TRUE(m.fw.out.ends_with(kLogTail +
                                 "Varo agent installation finished.\n"
                                 "The VaroAgent Windows service is running as PID " + std::to_string(pid) + ".\n"
                                 "Open the Varo portal and the device should appear online shortly.\n"
                                 "\n"
                                 "INSTALL_OK\n"))
      << m.fw.out;
  EXPECT_EQ(m.fw.err, "");
}

TEST(ConsoleDriver, RunningServiceWithoutProcessIdIsStillInstalled) {
  InstallMachine m;
  // A service manager that never shows the worker's process id.
  m.fw.command_handlers.insert(m.fw.command_handlers.begin(), [&m](const RecordedCommand& cmd)
                                   -> std::optional<Result<CommandOutput>> {
    if (ascii_lower(cmd.program) != "sc.exe" || cmd.args.size() != 2 || cmd.args[0] != "queryex")
      return std::nullopt;
    FakeService* s = m.scm.service(cmd.args[1]);
    if (!s) return std::nullopt;
    FakeService hidden = *s;
    hidden.pid_visible = false;
    return Result<CommandOutput>(CommandOutput{0, FakeScm::service_block(hidden, true), ""});
  });

  EXPECT_EQ(run_console(m), 0);

  EXPECT_NE(m.fw.out.find("Service 'VaroAgent' is RUNNING.\n"), std::string::npos) << m.fw.out;
  EXPECT_TRUE(m.fw.out.ends_with(
      "Could not read C:\\ProgramData\\Varo\\agent.log: The system cannot find the file specified. (os error 2)\n"
      "\n"
      "Varo agent installation finished.\n"
      "The VaroAgent Windows service is running.\n"
      "Open the Varo portal and the device should appear online shortly.\n"
      "\n"
      "INSTALL_OK\n"))
      << m.fw.out;
}

struct FailedRunCase {
  std::string name;
  std::function<void(InstallMachine&)> arrange;
  int status;
  std::string stderr_text;
  std::string result_line;
};

TEST(ConsoleDriver, FailedRunsEndTheProcessWithTheirStatusAndOneResultLine) {
  const std::string build_url = "https://portal.example.test/static/downloads/varo-agent/windows/varo-agent.exe";
  const std::string not_found = "downloading " + build_url + ": HTTP status client error (404 Not Found) for url (" +
                                build_url + ")";
  const std::string hang = "service 'VaroAgent' did not reach RUNNING within 15 s (last status: "
                           "Some(\"START_PENDING\"), pid: None); rolled back to previous build";
  const std::vector<FailedRunCase> cases = {
      {"build answers 404", [](InstallMachine& m) { m.fw.http_routes.erase(m.build_url()); }, 1,
       "Varo agent installation failed: " + not_found + "\nLog file: C:\\ProgramData\\Varo\\installer.log\n",
       "INSTALL_FAILED:" + not_found},
      {"rolled back",
       [](InstallMachine& m) {
         m.new_build().service.start = ServiceScript::Start::Hang;
         m.new_build().service.pending_has_pid = false;
       },
       2,
       "Varo agent installation failed and was rolled back: " + hang +
           "\nLog file: C:\\ProgramData\\Varo\\installer.log\n",
       "INSTALL_FAILED:" + hang},
      {"enrollment with a multi-line reason",
       // The enrolled older agent is put back.
       [](InstallMachine& m) { m.new_build().enroll = {3, "contacting portal\n", "error: key expired\n", true}; },
       2,
       "Varo agent installation failed and was rolled back: varo-agent enroll exited with code 3\n"
       "contacting portal\n\nerror: key expired\n; rolled back to previous build\n"
       "Log file: C:\\ProgramData\\Varo\\installer.log\n",
       "INSTALL_FAILED:varo-agent enroll exited with code 3 | contacting portal |  | error: key expired | "
       "; rolled back to previous build"},
      {"elevation declined",
       [](InstallMachine& m) { m.fw.elevated = false; m.fw.elevated_run.launch_error = 1223; },
       1,
       "Varo agent installation failed: the user declined the UAC prompt or it was blocked by group policy. "
       "Right-click the installer and choose 'Run as administrator'.\nLog file: C:\\ProgramData\\Varo\\installer.log\n",
       "INSTALL_FAILED:the user declined the UAC prompt or it was blocked by group policy. Right-click the "
       "installer and choose 'Run as administrator'."},
  };
  for (const FailedRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    InstallMachine m;
    m.older_agent();
    m.fw.put_file(where::kAgentLog, "agent started\nenrolled\n");
    c.arrange(m);

    EXPECT_EQ(run_console(m), c.status);

    EXPECT_EQ(m.fw.err, c.stderr_text);
    EXPECT_EQ(last_line(m.fw.out), c.result_line);
    EXPECT_TRUE(m.fw.out.ends_with(kLogTail + c.result_line + "\n")) << m.fw.out;
    EXPECT_EQ(m.fw.out.find("INSTALL_OK"), std::string::npos);
  }
}

// A script reads this process, not the elevated copy: the copy is waited for, and its status
// becomes this run's status and result line.
TEST(ConsoleDriver, AnElevatedCopysStatusIsThisRunsResult) {
  struct Case {
    uint32_t copy_exit;
    std::string stdout_end;
    std::string stderr_text;
  };
  const std::string log_part = "; its run is in C:\\ProgramData\\Varo\\installer.log";
  const Case cases[] = {
      {0, "The elevated installer finished the installation.\n\nINSTALL_OK\n", ""},
      {2, "INSTALL_FAILED:the elevated installer exited with code 2" + log_part + "\n",
       "Varo agent installation failed: the elevated installer exited with code 2" + log_part +
           "\nLog file: C:\\ProgramData\\Varo\\installer.log\n"},
      {1618, "INSTALL_FAILED:the elevated installer exited with code 1618" + log_part + "\n",
       "Varo agent installation failed: the elevated installer exited with code 1618" + log_part +
           "\nLog file: C:\\ProgramData\\Varo\\installer.log\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy_exit);
    InstallMachine m;
    m.fw.elevated = false;
    m.fw.elevated_run.exit_code = c.copy_exit;
    m.settings.arguments = {"--non-interactive", "--server", "https://portal.example.test"};
    EXPECT_EQ(run_console(m), static_cast<int>(c.copy_exit));
    EXPECT_EQ(m.fw.out, kHeader + "Requesting administrator privileges...\n" + c.stdout_end);
    EXPECT_EQ(m.fw.err, c.stderr_text);
    ASSERT_EQ(m.fw.elevated_launches.size(), 1u);
    EXPECT_TRUE(m.fw.elevated_launches[0].waited);
    EXPECT_EQ(m.fw.elevated_launches[0].args, m.settings.arguments);
    EXPECT_TRUE(m.fw.commands.empty());
  }
}

TEST(ConsoleDriver, HeaderLeavesOutAnEmptySiteAndNeverShowsTheKey) {
  InstallMachine m;
  m.settings.site_id = "";
  m.fw.http_routes.erase(m.build_url());
  EXPECT_EQ(run_console(m), 1);
  EXPECT_TRUE(m.fw.out.starts_with("Varo Endpoint Installer\n------------------------\n"
                                   "Server:  https://portal.example.test\n"
                                   "Enrollment key: provided (26 chars)\n\n"))
      << m.fw.out;
  EXPECT_EQ(m.fw.out.find(InstallMachine::kKey), std::string::npos);
  EXPECT_EQ(m.fw.err.find(InstallMachine::kKey), std::string::npos);
}

TEST(ConsoleDriver, ResultLineFormJoinsLines) {
  EXPECT_EQ(result_line_form("one"), "one");
  EXPECT_EQ(result_line_form("one\r\ntwo\nthree\n"), "one | two | three");
  EXPECT_EQ(result_line_form("a\n\nb"), "a |  | b");
  EXPECT_EQ(result_line_form(""), "");
}

}  // namespace
}  // namespace varo::testing
