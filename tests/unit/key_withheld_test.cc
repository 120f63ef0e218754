// An agent that echoes its enrollment key (in its enroll output, in its log) never gets the
// installer to spread it: the console, standard error, the result line, the window and the
// installer log show "[enrollment key]" instead. The key still reaches the agent's command line.
#include <gtest/gtest.h>

#include "install_machine.h"
#include "main/console_driver.h"
#include "main/dispatch.h"
#include "main/window_driver.h"
#include "missing_front_ends.h"

namespace varo::testing {
namespace {

const std::string kKey = InstallMachine::kKey;

// A careless agent: every text it produces carries the key it was given.
void careless_agent(InstallMachine& m, uint32_t enroll_exit) {
  m.older_agent();
  m.new_build().enroll = {enroll_exit, "contacting portal with key " + kKey + "\r\n",
                          "error: key " + kKey + " rejected\r\n", enroll_exit == 0};
  m.fw.put_file(where::kAgentLog, "agent started\r\nenrolling with key " + kKey + "\r\n");
}

// The console run as the entry starts it, so that the logger is told the key as it is there.
int run_console_entry(InstallMachine& m) {
  log::reset_for_tests();
  FrontEnds fe = missing_front_ends(m.sys);
  fe.console = [&m](InstallSettings settings) -> Result<int> { return run_console_install(m.sys, settings); };
  return run_installer(m.sys, {m.fw.exe_path, "--non-interactive", "--server", m.settings.server_url, "--site", "site-42", "--code", kKey},
                       fe);
}

TEST(KeyWithheld, ConsoleRunsShowThePlaceholderWhereTheAgentEchoedTheKey) {
  struct Case {
    const char* name;
    uint32_t enroll_exit;
    int status;
    std::string result_line;
  } cases[] = {
      {"enrollment succeeds", 0, 0, "INSTALL_OK"},
      {"enrollment fails", 3, 2,
       "INSTALL_FAILED:varo-agent enroll exited with code 3 | contacting portal with key [enrollment key] | "
       " | error: key [enrollment key] rejected | ; rolled back to previous build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallMachine m;
    careless_agent(m, c.enroll_exit);
    EXPECT_EQ(run_console_entry(m), c.status) << m.fw.out << m.fw.err;

    // The agent itself was given the key.
    ASSERT_FALSE(m.scm.enrolls.empty());
    EXPECT_EQ(m.scm.enrolls.back().args[4], kKey);
    EXPECT_EQ(lines_of(m.fw.out).back(), c.result_line);
    EXPECT_NE(m.fw.out.find("enrolling with key [enrollment key]\n"), std::string::npos) << m.fw.out;
    for (const std::string* text : {&m.fw.out, &m.fw.err}) EXPECT_EQ(text->find(kKey), std::string::npos) << *text;
    EXPECT_EQ(m.installer_log().find(kKey), std::string::npos) << m.installer_log();
    if (c.enroll_exit != 0) {
      EXPECT_NE(m.fw.err.find("error: key [enrollment key] rejected"), std::string::npos) << m.fw.err;
    }
  }
}

TEST(KeyWithheld, TheWindowShowsThePlaceholderInTheExcerptAndTheReason) {
  InstallMachine m;
  careless_agent(m, 3);
  auto queue = std::make_shared<UiEventQueue>();
  run_window_install(m.sys, m.settings, queue);
  std::string shown;
  for (const UiEvent& e : take_ui_events(*queue)) shown += describe(e) + "\n";
  EXPECT_NE(shown.find("Line(enrolling with key [enrollment key])"), std::string::npos) << shown;
  // The enrolled older agent is put back after the failed enrollment.
  EXPECT_NE(shown.find("Line(Installation failed and was rolled back: varo-agent enroll exited with code 3\n"
                       "contacting portal with key [enrollment key]\r\n\nerror: key [enrollment key] rejected\r\n"
                       "; rolled back to previous build)"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find(kKey), std::string::npos) << shown;
  EXPECT_EQ(m.fw.out.find(kKey), std::string::npos) << m.fw.out;
}

}  // namespace
}  // namespace varo::testing
