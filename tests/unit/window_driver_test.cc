/*
 * Checks the window front end's worker. run_window_install runs the whole install flow against an
 * InstallMachine (fake Windows, service manager and portal) and posts UiEvents to a shared queue.
 * The tests drain that queue with take_ui_events and render each event with describe as a string
 * such as "Line(...)", "Status(...)", "Finished(true)", "Operator(none)" or "Quit(0)". A window
 * run yields a header, a start status, the flow's lines, an excerpt of the agent log and the
 * outcome. Standard output still ends with the same result line a console run prints.
 * report_window_outcome is also called directly, for outcomes the flow cannot reach.
 */
#include "main/window_driver.h"

#include <gtest/gtest.h>

#include "install_machine.h"
#include "main/console_driver.h"

namespace varo::testing {
namespace {

// What the worker hands the window, as readable texts.
std::vector<std::string> run_worker(InstallMachine& m) {
  // The events are drained only after run_window_install returns. The lock on the weak pointer
  // succeeds because `queue` still holds the object until this function returns.
  auto queue = std::make_shared<UiEventQueue>();
  std::weak_ptr<UiEventQueue> watch = queue;
  run_window_install(m.sys, m.settings, queue);
  std::vector<std::string> seen;
  for (const UiEvent& e : take_ui_events(*watch.lock())) seen.push_back(describe(e));
  return seen;
}

// Builds the full expected event list. The header comes from InstallMachine's default settings,
// and the key appears only as its length. The middle list follows. The tail is a blank line and an
// excerpt of the two lines each case writes to the agent log, shown without their "\r". The
// outcome comes last.
std::vector<std::string> header_and_tail(std::vector<std::string> middle, const std::vector<std::string>& outcome) {
  std::vector<std::string> all = {"Line(Varo Endpoint Installer)", "Line(Server:  https://portal.example.test)",
                                  "Line(Site ID: site-42)", "Line(Enrollment key: provided (26 chars))", "Line()"};
  all.insert(all.end(), middle.begin(), middle.end());
  all.insert(all.end(), {"Line()", "Line(\t--- last 2 line(s) of C:\\ProgramData\\Varo\\agent.log ---)",
                         "Line(agent started)", "Line(enrolled)"});
  all.insert(all.end(), outcome.begin(), outcome.end());
  return all;
}

// Without the status events of the stages: those are checked on their own below.
std::vector<std::string> without_stage_statuses(const std::vector<std::string>& events) {
  // The trailing space in the prefix keeps the plain "Status(Installing…)" start status, which has
  // nothing after the ellipsis.
  std::vector<std::string> out;
  for (const std::string& e : events)
    if (!e.starts_with("Status(Installing\u2026 ")) out.push_back(e);
  return out;
}

TEST(WindowDriver, EventsPerOutcome) {
  // Expected texts must match the flow's messages byte for byte. "pid: None" follows from the
  // hanging service never reporting a process id.
  const std::string hang = "service 'VaroAgent' did not reach RUNNING within 15 s (last status: "
                           "Some(\"START_PENDING\"), pid: None); rolled back to previous build";
  const std::string not_found =
      "downloading https://portal.example.test/static/downloads/varo-agent/windows/varo-agent.exe: HTTP status "
      "client error (404 Not Found) for url "
      "(https://portal.example.test/static/downloads/varo-agent/windows/varo-agent.exe)";
  // The window line keeps this trailing "\r\n", but the stdout result line for the same failure
  // drops it, as reg_refused_result shows.
  const std::string reg_refused =
      "failed to register ad-hoc support banner: ERROR: The system was unable to find the specified registry key "
      "or value.\r\n";
  const std::string reg_refused_result =
      "failed to register ad-hoc support banner: ERROR: The system was unable to find the specified registry key "
      "or value.";
  // On stdout this becomes "varo-agent enroll exited with code 3 | contacting portal |  | error:
  // key expired": each "\n" turns into " | ", the empty line leaves two spaces, and the final one
  // is dropped.
  const std::string enroll = "varo-agent enroll exited with code 3\ncontacting portal\n\nerror: key expired\n";
  struct Case {
    const char* name;
    SupportMode mode;
    std::function<void(InstallMachine&)> arrange;
    std::vector<std::string> outcome;  // after the excerpt
    std::string result_line;
  };
  // Each case sets the support mode, arranges the fake machine, and gives the outcome events plus
  // the last stdout line.
  const std::vector<Case> cases = {
      {"installed", SupportMode::Persistent, [](InstallMachine&) {},
       {"Line()", "Line(Varo agent installation finished.)", "Line(VaroAgent service is running as PID {pid}.)",
        "Line(The device should appear online in the Varo portal shortly.)", "Status(Installation complete.)",
        "Finished(true)", "Operator(none)"},
       "INSTALL_OK"},
      {"ad hoc installed", SupportMode::AdHoc,
       [](InstallMachine& m) {
         // The handler is inserted at the front so it answers reg.exe before the existing
         // handlers. It returns nullopt for any other program, which lets that command fall
         // through to them.
         m.fw.own_image = "installer as built";
         m.fw.command_handlers.insert(m.fw.command_handlers.begin(),
                                      [](const RecordedCommand& cmd) -> std::optional<Result<CommandOutput>> {
                                        if (cmd.program != "reg.exe") return std::nullopt;
                                        // An empty successful output lets registration succeed.
                                        // The next case omits this handler and gets the registry
                                        // error instead.
                                        return Result<CommandOutput>(CommandOutput{});
                                      });
       },
       {"Line()", "Line(Varo agent installation finished.)", "Line(VaroAgent service is running as PID {pid}.)",
        "Line(The device should appear online in the Varo portal shortly.)", "Status(Connected to mainframe)",
        "Finished(true)", "Operator(none)"},
       "INSTALL_OK"},
      {"ad hoc, logon registration refused", SupportMode::AdHoc,
       [](InstallMachine& m) { m.fw.own_image = "installer as built"; },
       {"Line()", "Line(Installation failed: " + reg_refused + ")", "Line(Log file: C:\\ProgramData\\Varo\\installer.log)",
        "Status(Installation failed.)", "Finished(true)"},
       "INSTALL_FAILED:" + reg_refused_result},
      {"rolled back", SupportMode::Persistent,
       [](InstallMachine& m) {
         // A previous build must be installed so that the rollback has something to restore.
         m.older_agent();
         // The new build's service stays in START_PENDING without a pid, which produces the 15 s
         // timeout message in `hang`.
         m.new_build().service.start = ServiceScript::Start::Hang;
         m.new_build().service.pending_has_pid = false;
       },
       {"Line()", "Line(Installation failed and was rolled back: " + hang + ")",
        "Line(Log file: C:\\ProgramData\\Varo\\installer.log)", "Status(Rolled back to previous build.)",
        "Finished(true)"},
       "INSTALL_FAILED:" + hang},
      {"failed download", SupportMode::Persistent, [](InstallMachine& m) { m.fw.http_routes.erase(m.build_url()); },
       {"Line()", "Line(Installation failed: " + not_found + ")", "Line(Log file: C:\\ProgramData\\Varo\\installer.log)",
        "Status(Installation failed.)", "Finished(true)"},
       "INSTALL_FAILED:" + not_found},
      {"failed enrollment keeps its line breaks inside one line", SupportMode::Persistent,
       [](InstallMachine& m) { m.new_build().enroll = {3, "contacting portal\n", "error: key expired\n", true}; },
       // Nothing was installed before, so there is nothing to put back, and nothing claims it.
       {"Line()", "Line(Installation failed: " + enroll + ")",
        "Line(Log file: C:\\ProgramData\\Varo\\installer.log)", "Status(Installation failed.)", "Finished(true)"},
       "INSTALL_FAILED:varo-agent enroll exited with code 3 | contacting portal |  | error: key expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallMachine m;
    m.settings.support_mode = c.mode;
    // Two CRLF lines give the "last 2 line(s)" excerpt in the expected tail.
    m.fw.put_file(where::kAgentLog, "agent started\r\nenrolled\r\n");
    c.arrange(m);

    std::vector<std::string> events = run_worker(m);

    std::vector<std::string> outcome = c.outcome;
    // The pid is known only once the fake service exists. 5 is the length of "{pid}", and only the
    // first placeholder in each line is replaced.
    if (auto* service = m.scm.service(where::kServiceName))
      for (std::string& e : outcome)
        if (auto at = e.find("{pid}"); at != std::string::npos) e.replace(at, 5, std::to_string(service->pid));
    // The ad hoc banner shows its own start text instead of "Installing…".
    const char* start_status = c.mode == SupportMode::AdHoc ? "Status(Connecting to the matrix)" : "Status(Installing\u2026)";
    EXPECT_EQ(without_stage_statuses(events), header_and_tail({start_status}, outcome));
    // Scripts read the same result line as after a console run; the flow's lines stay on stdout.
    auto out = lines_of(m.fw.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), c.result_line);
    // The elevation notice goes only to stdout, and the header only to the window.
    EXPECT_NE(m.fw.out.find("Running as administrator."), std::string::npos) << m.fw.out;
    for (const std::string& e : events) EXPECT_EQ(e.find("Running as administrator."), std::string::npos) << e;
    EXPECT_EQ(m.fw.out.find("Varo Endpoint Installer"), std::string::npos) << "the header is the window's";
  }
}

// In the install look, the stage appears after "Installing… " in the status line. The first status
// is the plain one, the second names the administrator check, and the last reports completion.
TEST(WindowDriver, StagesShowInTheStatusLineOfTheInstallLookOnly) {
  InstallMachine m;
  std::vector<std::string> events = run_worker(m);
  std::vector<std::string> statuses;
  for (const std::string& e : events)
    if (e.starts_with("Status(")) statuses.push_back(e);
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), "Status(Installing\u2026)");
  EXPECT_EQ(statuses[1], "Status(Installing\u2026 Checking administrator rights)");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Status(Installing\u2026 Downloading the agent)"), statuses.end());
  EXPECT_EQ(statuses.back(), "Status(Installation complete.)");

  // No reg.exe handler is set here, so this ad hoc run fails at registration. Its banner shows
  // only its start text and the failure, with no per-stage statuses.
  InstallMachine ad_hoc;
  ad_hoc.settings.support_mode = SupportMode::AdHoc;
  statuses.clear();
  for (const std::string& e : run_worker(ad_hoc))
    if (e.starts_with("Status(")) statuses.push_back(e);
  // The banner keeps its own words; its width follows its text, so it must not jump per stage.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Status(Connecting to the matrix)", "Status(Installation failed.)"}));
}

// Outcomes the flow of this build cannot reach (an installed ad-hoc session), straight from
// the record.
TEST(WindowDriver, OutcomeReportFromTheRecord) {
  // Each case gives an outcome, whether the ad hoc banner is used, the events expected after the
  // log excerpt, and the exact stdout.
  struct Case {
    const char* name;
    InstallOutcome outcome;
    bool ad_hoc;
    std::vector<std::string> want;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"installed ad hoc without a process id", InstallOutcome::installed(std::nullopt), true,
       {"Line()", "Line(Varo agent installation finished.)", "Line(VaroAgent service is running.)",
        "Line(The device should appear online in the Varo portal shortly.)", "Status(Connected to mainframe)",
        "Finished(true)", "Operator(none)"},
       "INSTALL_OK\n"},
      {"rolled back with a multi-line message", InstallOutcome::rolled_back("start failed\r\nsee log"), false,
       {"Line()", "Line(Installation failed and was rolled back: start failed\r\nsee log)",
        "Line(Log file: C:\\ProgramData\\Varo\\installer.log)", "Status(Rolled back to previous build.)",
        "Finished(true)"},
       "INSTALL_FAILED:start failed | see log\n"},
      {"handed over", InstallOutcome::handed_over(std::nullopt), false, {"Quit(0)"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallMachine m;
    // An empty agent log gives the "last 0 line(s)" excerpt that is prepended to each expected
    // list below.
    m.fw.put_file(where::kAgentLog, "");
    UiEventQueue queue;
    report_window_outcome(m.sys, queue, c.outcome, c.ad_hoc);
    std::vector<std::string> seen;
    for (const UiEvent& e : take_ui_events(queue)) seen.push_back(describe(e));
    // A handed-over run quits the window with no excerpt and writes nothing to stdout, so its list
    // is compared as given.
    if (!c.want.empty() && c.want.front() != "Quit(0)") {
      std::vector<std::string> want = {"Line()", "Line(\t--- last 0 line(s) of C:\\ProgramData\\Varo\\agent.log ---)"};
      want.insert(want.end(), c.want.begin(), c.want.end());
      EXPECT_EQ(seen, want);
    } else {
      EXPECT_EQ(seen, c.want);
    }
    EXPECT_EQ(m.fw.out, c.out);
  }
}

// With site and key empty, their header lines are left out and the blank line follows the server
// directly. Removing the build's route forces a failure.
TEST(WindowDriver, HeaderWithoutSiteAndKeyAndAnUnreadableAgentLog) {
  InstallMachine m;
  m.settings.site_id = "";
  m.settings.enrollment_key = "";
  m.fw.http_routes.erase(m.build_url());
  std::vector<std::string> events = run_worker(m);
  // Eight events leave room for the three header events checked below.
  ASSERT_GE(events.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"Line(Varo Endpoint Installer)", "Line(Server:  https://portal.example.test)",
                                      "Line()"}));
  // No agent log: the read failure is one line in parentheses after the empty line.
  auto failure = std::find_if(events.begin(), events.end(),
                              [](const std::string& e) { return e.starts_with("Line(Installation failed: "); });
  // The failure line is preceded by a blank line, the read-error line and another blank line,
  // matching the tail that header_and_tail builds.
  ASSERT_NE(failure, events.end());
  ASSERT_GE(failure - events.begin(), 3);
  EXPECT_TRUE(failure[-2].starts_with("Line((Could not read C:\\ProgramData\\Varo\\agent.log: ")) << failure[-2];
  EXPECT_EQ(failure[-3], "Line()");
}

// An unsigned installer over plain http:// to another machine: the window, the console run and
// the installer log each say that nothing authenticates the build, before anything changes.
TEST(WindowDriver, BothFrontEndsAndTheLogSayWhenNothingAuthenticatesTheBuild) {
  // The warning must appear word for word in the window, on the console and in the installer log.
  const std::string warning =
      "WARNING: nothing authenticates the agent build this run installs: this installer is not signed and "
      "http://portal.example.test is plain http://, so the SHA-256 the build is checked against comes from the "
      "same unauthenticated server. Production installers must be signed or use an https:// server URL.";
  {
    InstallMachine m;
    m.capture_log();
    m.use_server("http://portal.example.test");
    std::vector<std::string> events = run_worker(m);
    ASSERT_GE(events.size(), 6u);
    // Index 4 places the warning straight after the four header lines (title, server, site, key),
    // before the blank line.
    EXPECT_EQ(events[4], "Line(" + warning + ")");
    EXPECT_NE(m.installer_log().find("  INFO " + warning + "\n"), std::string::npos) << m.installer_log();
  }
  {
    InstallMachine m;
    m.capture_log();
    m.use_server("http://portal.example.test");
    // Cleared so the search below sees only this console run's output.
    m.fw.out.clear();
    (void)run_console_install(m.sys, m.settings);
    EXPECT_NE(m.fw.out.find("Enrollment key: provided (26 chars)\n" + warning + "\n\n"), std::string::npos) << m.fw.out;
    EXPECT_NE(m.installer_log().find("  INFO " + warning + "\n"), std::string::npos);
  }
  // The logger keeps its state across InstallMachines, so it is reset before the next test.
  log::reset_for_tests();
}

TEST(WindowDriver, HandOverToAnElevatedCopyQuitsTheWindowWithZero) {
  InstallMachine m;
  // Without elevation, the flow hands over to an elevated copy instead of installing.
  m.fw.elevated = false;
  std::vector<std::string> events = run_worker(m);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "Quit(0)");
  // A handover finishes nothing and prints no INSTALL_ result line; the elevated copy reports the
  // outcome.
  EXPECT_EQ(std::count(events.begin(), events.end(), "Finished(true)"), 0);
  EXPECT_EQ(m.fw.out.find("INSTALL_"), std::string::npos) << m.fw.out;
  EXPECT_NE(m.fw.out.find("Requesting administrator privileges...\n"), std::string::npos) << m.fw.out;
}

TEST(WindowDriver, TheWorkersShareIsReleasedWhenItReturns) {
  InstallMachine m;
  auto queue = std::make_shared<UiEventQueue>();
  run_window_install(m.sys, m.settings, queue);
  // A count of 1 means run_window_install released every copy of the queue it held; only the
  // test's own copy remains.
  EXPECT_EQ(queue.use_count(), 1);
}

}  // namespace
}  // namespace varo::testing
