// An update never leaves a device worse off: whatever fails between the service stop and the
// startup check, an enrolled agent that ran before the run runs afterwards, with the
// configuration it was enrolled with; the service manager's recovery actions never start a
// build behind the run's back. The fake service manager applies recovery actions as Windows
// does, so the races show here.
#include <gtest/gtest.h>

#include <functional>

#include "install/download/portal.h"
#include "install_machine.h"
#include "main/console_driver.h"

namespace varo::testing {
namespace {

using namespace std::chrono_literals;
using State = FakeService::State;

constexpr const char* kActions = "restart/5000/restart/5000/restart/10000";

// The recovery actions every run leaves on a registered service.
void expect_recovery_actions(const FakeService& s) {
  EXPECT_EQ(s.failure_reset, "86400");
  EXPECT_EQ(s.failure_actions, kActions);
  EXPECT_EQ(s.failure_flag, "1");
}

std::string last_line(const std::string& out) {
  auto lines = lines_of(out);
  return lines.empty() ? "" : lines.back();
}

// An enrolled v1 running as the service, registered as an earlier run left it.
FakeService& enrolled_v1(InstallMachine& m) {
  FakeService& s = m.older_agent();
  s.failure_reset = "86400";
  s.failure_actions = kActions;
  s.failure_flag = "1";
  return s;
}

struct FailurePoint {
  const char* name;
  std::function<void(InstallMachine&)> arrange;
  int status;  // 1 failed, 2 rolled back; on a fresh machine always 1
};

// The places an update can fail, from the service stop to the startup check, and the two
// before anything is replaced.
std::vector<FailurePoint> failure_points() {
  return {
      {"stop refused", [](InstallMachine& m) {
         if (FakeService* s = m.scm.service(where::kServiceName)) s->script.stop = ServiceScript::Stop::Refuses;
       }, 1},
      // The new build never ran in these two: the run failed, and the old build runs again.
      {"build can be neither moved nor copied into place", [](InstallMachine& m) {
         m.fw.fault(where::kAgentExe).rename_denied = true;
         m.fw.fault(where::kAgentExe).copy_denied = true;
       }, 1},
      {"no backup can be made, then the build cannot be placed", [](InstallMachine& m) {
         m.fw.fault(where::kAgentExe).link_denied = true;
         m.fw.fault(where::kAgentBackup).copy_denied = true;
         m.fw.fault(where::kAgentExe).rename_denied = true;
         m.fw.fault(where::kAgentExe).copy_denied = true;
       }, 1},
      {"enroll exits 3", [](InstallMachine& m) {
         m.new_build().enroll = {3, "", "error: enrollment key rejected\r\n", false};
       }, 2},
      {"enroll exits 3 after writing half a configuration", [](InstallMachine& m) {
         m.scm.enroll_hook = [&m](const RecordedCommand&) {
           m.fw.put_file(where::kAgentToml, "server_url = \"https://portal");
           return CommandOutput{3, "", "error: enrollment key rejected\r\n"};
         };
       }, 2},
      {"registration fails", [](InstallMachine& m) {
         m.scm.denied_verbs.insert("create");
         m.scm.denied_verbs.insert("config");
       }, 2},
      {"start fails", [](InstallMachine& m) {
         m.new_build().service.start = ServiceScript::Start::Fail;
       }, 2},
      {"check fails", [](InstallMachine& m) {
         m.new_build().service.start = ServiceScript::Start::Hang;
         m.new_build().service.pending_has_pid = false;
       }, 2},
      {"new build dies right after it starts", [](InstallMachine& m) {
         // Seen only while the service manager restarts it: without its recovery actions the
         // startup check never sees it run.
         ServiceScript& s = m.new_build().service;
         s.start = ServiceScript::Start::Crash;
         s.start_delay = 1200ms;
         s.run_for = 200ms;
         s.pending_has_pid = false;
       }, 2},
      {"download 404", [](InstallMachine& m) { m.fw.http_routes.erase(m.build_url()); }, 1},
      {"checksum mismatch", [](InstallMachine& m) {
         m.fw.serve(version_json_url(m.settings.server_url), 200, "{\"sha256\":\"" + std::string(64, 'a') + "\"}");
       }, 1},
  };
}

TEST(UpdateSafety, EveryFailurePointOverARunningEnrolledAgentEndsWithItRunningAsBefore) {
  for (const FailurePoint& c : failure_points()) {
    SCOPED_TRACE(c.name);
    InstallMachine m;
    enrolled_v1(m);
    const std::string toml = *m.fw.file(where::kAgentToml);
    c.arrange(m);

    int status = run_console_install(m.sys, m.settings);
    m.fw.advance(60s);  // whatever the service manager queued has happened by now

    EXPECT_EQ(status, c.status) << m.fw.out;
    std::string result = last_line(m.fw.out);
    EXPECT_TRUE(result.starts_with("INSTALL_FAILED:")) << result;
    if (c.status == 2) {
      EXPECT_TRUE(result.ends_with("; rolled back to previous build")) << result;
    }
    FakeService* s = m.scm.service(where::kServiceName);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->state, State::Running) << m.fw.out;
    ASSERT_TRUE(m.scm.alive(s->pid));
    EXPECT_EQ(m.scm.processes.at(s->pid).build, InstallMachine::kOldBuild);
    EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
    EXPECT_EQ(m.fw.file(where::kAgentToml), toml);
    EXPECT_EQ(m.scm.service(where::kServiceName)->bin_path, InstallMachine::kServiceBin);
    expect_recovery_actions(*s);
    EXPECT_TRUE(m.staged_files().empty());
  }
}

// The rollback may fail in its turn; the configuration the device was enrolled with survives it
// all the same, and the undo goes on with everything else it can put back.
TEST(UpdateSafety, TheEnrolledConfigurationOutlivesARollbackThatFails) {
  struct Case {
    const char* name;
    std::function<void(InstallMachine&)> arrange;
    std::string result_ends;
    bool old_build_runs;
    const char* config_at;  // where the enrolled configuration is left
  };
  const std::vector<Case> cases = {
      // Without a backup a later failure would leave nothing to roll back to: the update stops
      // before the placement, and the installed build runs again.
      {"no backup can be made, and the configuration could not have been set aside either",
       [](InstallMachine& m) {
         m.fw.fault(where::kAgentToml).rename_denied = true;
         m.fw.fault(where::kAgentExe).link_denied = true;
         m.fw.fault(where::kAgentBackup).copy_denied = true;
       },
       "; the installed build was left in place", true, where::kAgentToml},
      {"the set-aside configuration cannot be put back",
       [](InstallMachine& m) {
         m.scm.enroll_hook = [&m](const RecordedCommand&) {
           m.fw.fault(where::kAgentTomlSetAside).rename_denied = true;
           return CommandOutput{3, "", "error: enrollment key rejected\r\n"};
         };
       },
       // The walk goes on and puts the old build back, but a service whose configuration is not
       // back is not started: the journal stays, and the next run finishes the undo first.
       "; rollback also failed: putting the configuration " + std::string(where::kAgentTomlSetAside) +
           " back: " + FakeWindows::kAccessDenied,
       false, where::kAgentTomlSetAside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallMachine m;
    enrolled_v1(m);
    const std::string toml = *m.fw.file(where::kAgentToml);
    c.arrange(m);

    EXPECT_EQ(run_console_install(m.sys, m.settings), 1) << m.fw.out;
    m.fw.advance(60s);

    const std::string result = last_line(m.fw.out);
    EXPECT_TRUE(result.ends_with(c.result_ends)) << result;
    EXPECT_EQ(m.fw.file(c.config_at), toml) << m.fw.out;
    FakeService* s = m.scm.service(where::kServiceName);
    ASSERT_TRUE(s);
    EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
    EXPECT_EQ(m.fw.has_file(where::kInstallerJournal), !c.old_build_runs) << "the journal stays when a step failed";
    if (c.old_build_runs) {
      EXPECT_EQ(s->state, State::Running) << m.fw.out;
      EXPECT_FALSE(m.fw.has_file(where::kAgentBackup));
    } else {
      EXPECT_NE(s->state, State::Running);
      // The next run finishes the undo before its own work, which then succeeds.
      m.fw.release_locks();
      m.fw.faults.clear();
      m.scm.enroll_hook = nullptr;
      m.fw.out.clear();
      EXPECT_EQ(run_console_install(m.sys, m.settings), 0) << m.fw.out;
      EXPECT_NE(m.fw.out.find("Undid the cut-off run's changes."), std::string::npos) << m.fw.out;
      EXPECT_FALSE(m.fw.has_file(where::kInstallerJournal));
    }
    expect_recovery_actions(*m.scm.service(where::kServiceName));
  }
}

// The undo gives the service back the recovery actions it had before the run, as `sc qfailure`
// showed them; where they cannot be read (Wine keeps none), the product's fixed ones.
TEST(UpdateSafety, AFailedUpdateGivesBackTheRecoveryActionsTheServiceHad) {
  struct Case {
    const char* name;
    bool readable;
    std::string reset, actions;  // afterwards
  } cases[] = {
      {"readable: as they were", true, "3600", "restart/60000//1000"},
      {"unreadable: the fixed ones", false, "86400", kActions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallMachine m;
    enrolled_v1(m);
    FakeService* s = m.scm.service(where::kServiceName);
    s->failure_reset = "3600";
    s->failure_actions = "restart/60000//1000";
    if (!c.readable) m.scm.denied_verbs.insert("qfailure");
    m.new_build().enroll = {3, "", "error: enrollment key rejected\r\n", false};

    EXPECT_EQ(run_console_install(m.sys, m.settings), 2) << m.fw.out;

    EXPECT_EQ(s->state, State::Running);
    EXPECT_EQ(s->failure_reset, c.reset);
    EXPECT_EQ(s->failure_actions, c.actions);
  }
}

// A rollback that cannot even tell whether the failed build still runs touches none of its files,
// and the installed build survives as the backup for whoever looks next.
// ...and leaves its journal, so that the next run puts the old build back before its own work
// rather than sweeping the backup away as a stray file: when that run's build fails as well, the
// build that comes back is the one the device ran before either run.
TEST(UpdateSafety, ARollbackThatCannotStopTheFailedBuildKeepsTheBackup) {
  for (bool next_fails : {true, false}) {
    SCOPED_TRACE(next_fails);
    InstallMachine m;
    enrolled_v1(m);
    m.scm.enroll_hook = [&m](const RecordedCommand&) {
      m.scm.denied_verbs.insert("query");
      return CommandOutput{3, "", "error: enrollment key rejected\r\n"};
    };

    EXPECT_EQ(run_console_install(m.sys, m.settings), 1) << m.fw.out;

    const std::string result = last_line(m.fw.out);
    EXPECT_NE(result.find("; rollback also failed: querying the agent service: sc.exe query failed: "),
              std::string::npos)
        << result;
    EXPECT_EQ(m.fw.file(where::kAgentBackup), InstallMachine::kOldBuild) << m.fw.out;
    EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kNewBuild);
    EXPECT_TRUE(m.fw.has_file(where::kInstallerJournal));

    m.fw.release_locks();  // the run's process has ended
    m.scm.denied_verbs.erase("query");
    m.scm.enroll_hook = nullptr;
    if (next_fails) m.new_build().enroll = {3, "", "error: enrollment key rejected\r\n", false};
    m.fw.out.clear();

    EXPECT_EQ(run_console_install(m.sys, m.settings), next_fails ? 2 : 0) << m.fw.out;

    EXPECT_NE(m.fw.out.find("Restored previous build to " + std::string(where::kAgentExe)), std::string::npos)
        << m.fw.out;
    EXPECT_EQ(m.fw.file(where::kAgentExe), next_fails ? InstallMachine::kOldBuild : InstallMachine::kNewBuild);
    EXPECT_EQ(m.scm.service(where::kServiceName)->state, FakeService::State::Running) << m.fw.out;
    EXPECT_FALSE(m.fw.has_file(where::kInstallerJournal));
    EXPECT_FALSE(m.fw.has_file(where::kAgentBackup));
  }
}

// A run that ended after setting the configuration aside (killed, or the machine lost power)
// left the enrolled configuration only under the set-aside name: the next run puts it back if
// it fails, and drops it once its own build runs.
TEST(UpdateSafety, AConfigurationAnInterruptedRunSetAsideIsTheNextRunsToPutBack) {
  for (bool enrollment_fails : {true, false}) {
    SCOPED_TRACE(enrollment_fails);
    InstallMachine m;
    enrolled_v1(m);
    const std::string toml = *m.fw.file(where::kAgentToml);
    ASSERT_TRUE(m.fw.rename_replace(where::kAgentToml, where::kAgentTomlSetAside));
    if (enrollment_fails) m.new_build().enroll = {3, "", "error: enrollment key rejected\r\n", false};

    int status = run_console_install(m.sys, m.settings);

    EXPECT_EQ(status, enrollment_fails ? 2 : 0) << m.fw.out;
    EXPECT_FALSE(m.fw.has_file(where::kAgentTomlSetAside));
    // Either the enrolled configuration came back or the new enrollment wrote its own.
    EXPECT_EQ(m.fw.file(where::kAgentToml), toml);
  }
}

TEST(UpdateSafety, TheSameFailuresOnAFreshMachineFailAndLeaveNothingRunning) {
  for (const FailurePoint& c : failure_points()) {
    // Nothing to stop or rename on a fresh machine.
    std::string_view name = c.name;
    if (name.starts_with("stop") || name.starts_with("no backup")) continue;
    SCOPED_TRACE(c.name);
    InstallMachine m;
    c.arrange(m);

    int status = run_console_install(m.sys, m.settings);
    m.fw.advance(60s);

    EXPECT_EQ(status, 1) << m.fw.out;
    EXPECT_TRUE(last_line(m.fw.out).starts_with("INSTALL_FAILED:")) << m.fw.out;
    EXPECT_TRUE(m.scm.pids_of("varo-agent.exe").empty());
    if (FakeService* s = m.scm.service(where::kServiceName)) {
      EXPECT_EQ(s->state, State::Stopped);
      expect_recovery_actions(*s);
    }
    EXPECT_FALSE(m.fw.has_file(where::kAgentToml));
  }
}

// A machine that had no agent ends in one of two whole states: the run failed with its cause
// and claims no rollback, with no previous build behind a service that was never registered;
// or a previous build from the server is registered, runs, and keeps the configuration this
// run's enrollment wrote for the device.
TEST(UpdateSafety, AFreshMachineWithAPublishedPreviousBuildEndsWhole) {
  struct Case {
    const char* name;
    std::function<void(InstallMachine&)> arrange;
    int status;
    std::string result;  // the result line, without "INSTALL_FAILED:"
  };
  const std::vector<Case> cases = {
      {"enrollment rejected", [](InstallMachine& m) {
         m.new_build().enroll = {3, "", "error: enrollment key rejected\r\n", false};
       }, 1, "varo-agent enroll exited with code 3 |  | error: enrollment key rejected"},
      {"registration refused", [](InstallMachine& m) { m.scm.denied_verbs.insert("create"); },
       1, "sc.exe create failed: " + join_lines(FakeScm::sc_failure("OpenSCManager", 5))},
      {"start fails", [](InstallMachine& m) { m.new_build().service.start = ServiceScript::Start::Fail; },
       2, ""},
      {"check fails", [](InstallMachine& m) {
         m.new_build().service.start = ServiceScript::Start::Hang;
         m.new_build().service.pending_has_pid = false;
       }, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallMachine m;
    m.serve_previous(InstallMachine::kPreviousBuild, true);
    c.arrange(m);

    int status = run_console_install(m.sys, m.settings);
    m.fw.advance(60s);

    EXPECT_EQ(status, c.status) << m.fw.out;
    const std::string result = last_line(m.fw.out);
    FakeService* s = m.scm.service(where::kServiceName);
    if (c.status == 1) {
      EXPECT_EQ(result, "INSTALL_FAILED:" + c.result);
      EXPECT_EQ(m.fw.out.find("previous build"), std::string::npos) << m.fw.out;
      EXPECT_FALSE(s);
      EXPECT_NE(m.fw.file(where::kAgentExe), InstallMachine::kPreviousBuild);
      EXPECT_FALSE(m.fw.has_file(where::kAgentToml));
      EXPECT_TRUE(m.scm.pids_of("varo-agent.exe").empty());
    } else {
      EXPECT_TRUE(result.ends_with("; rolled back to previous build")) << result;
      ASSERT_TRUE(s);
      EXPECT_EQ(s->state, State::Running);
      EXPECT_EQ(m.scm.processes.at(s->pid).build, InstallMachine::kPreviousBuild);
      EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kPreviousBuild);
      // The configuration the enrollment wrote for this device stays with the build that runs.
      EXPECT_NE(m.fw.file(where::kAgentToml).value_or("").find(m.settings.server_url), std::string::npos);
      expect_recovery_actions(*s);
    }
    EXPECT_FALSE(m.fw.has_file(where::kAgentBackup));
    EXPECT_TRUE(m.staged_files().empty());
  }
}

TEST(UpdateSafety, TheServiceManagerNeverStartsABuildBehindTheRunsBack) {
  // A slow download and a slow enrollment give the service manager time to act on a worker
  // that was ended without a reported stop.
  InstallMachine m;
  enrolled_v1(m);
  m.fw.http_routes[m.build_url()].takes = 4500ms;
  std::vector<std::optional<State>> during_enrollment;
  m.scm.enroll_hook = [&m, &during_enrollment](const RecordedCommand& cmd) {
    during_enrollment.push_back(m.service_state());
    m.fw.advance(1s);
    during_enrollment.push_back(m.service_state());
    std::string server;
    for (size_t i = 0; i + 1 < cmd.args.size(); ++i)
      if (cmd.args[i] == "--server") server = cmd.args[i + 1];
    m.fw.put_file(where::kAgentToml, "server_url = \"" + server + "\"\nsupport_mode = \"persistent\"\n");
    return CommandOutput{0, "", ""};
  };

  int status = run_console_install(m.sys, m.settings);

  EXPECT_EQ(status, 0) << m.fw.out;
  EXPECT_EQ(last_line(m.fw.out), "INSTALL_OK");
  EXPECT_EQ(during_enrollment, (std::vector<std::optional<State>>{State::Stopped, State::Stopped}));
  FakeService* s = m.scm.service(where::kServiceName);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->recovery_restarts, 0);
  // The service's process is the build this run placed, started after its enrollment.
  ASSERT_EQ(s->state, State::Running);
  EXPECT_EQ(m.scm.processes.at(s->pid).path, where::kAgentExe);
  EXPECT_EQ(m.scm.processes.at(s->pid).build, InstallMachine::kNewBuild);
  expect_recovery_actions(*s);
  // No forced kill of the worker: the service manager stopped it.
  EXPECT_TRUE(m.scm.killed.empty());
}

TEST(UpdateSafety, AServiceStartedBeforeTheEnrollmentIsNotTakenForTheRunsOwnStart) {
  // Something (an administrator, a monitoring tool, the service manager) starts the service
  // while the run enrolls: that process read no configuration, and `sc start` answering 1056
  // must not make it the process the run reports.
  InstallMachine m;
  enrolled_v1(m);
  uint32_t early_pid = 0;
  m.scm.enroll_hook = [&m, &early_pid](const RecordedCommand&) {
    (void)m.fw.run_command("sc.exe", {"start", where::kServiceName}, 0);
    early_pid = m.scm.service(where::kServiceName)->pid;
    m.fw.put_file(where::kAgentToml, "server_url = \"x\"\nsupport_mode = \"persistent\"\n");
    return CommandOutput{0, "", ""};
  };

  int status = run_console_install(m.sys, m.settings);

  EXPECT_EQ(status, 0) << m.fw.out;
  FakeService* s = m.scm.service(where::kServiceName);
  ASSERT_TRUE(s);
  ASSERT_NE(early_pid, 0u);
  EXPECT_FALSE(m.scm.alive(early_pid));
  ASSERT_EQ(s->state, State::Running);
  EXPECT_NE(s->pid, early_pid);
  EXPECT_EQ(m.scm.processes.at(s->pid).build, InstallMachine::kNewBuild);
}

TEST(UpdateSafety, TheSweepNeverEndsTheProcessesTheInstallerRunsUnder) {
  // An agent-driven update: the agent (varo-agent.exe, not the service's worker) started a
  // shell that started the installer.
  InstallMachine m;
  enrolled_v1(m);
  uint32_t updater = m.scm.start_process("varo-agent.exe", where::kAgentExe);
  uint32_t shell = m.scm.start_process("cmd.exe", "", updater);
  m.fw.ancestors = {shell, updater, 600};

  int status = run_console_install(m.sys, m.settings);

  EXPECT_FALSE(m.scm.installer_killed);
  EXPECT_TRUE(m.scm.alive(updater));
  EXPECT_EQ(status, 0) << m.fw.out;
  EXPECT_EQ(last_line(m.fw.out), "INSTALL_OK");
}

TEST(UpdateSafety, ASecondRunWhileOneHoldsTheMachineChangesNothing) {
  InstallMachine m;
  enrolled_v1(m);
  const std::string toml = *m.fw.file(where::kAgentToml);
  m.fw.locks_held_elsewhere.insert("VaroInstallerRun");

  int status = run_console_install(m.sys, m.settings);

  EXPECT_EQ(status, kConsoleAnotherRun);
  EXPECT_EQ(last_line(m.fw.out),
            "INSTALL_FAILED:another Varo installation is in progress on this device; try again when it has finished");
  EXPECT_EQ(m.fw.out.find("Cleaning up"), std::string::npos);
  EXPECT_TRUE(m.fw.http_requests.empty());
  EXPECT_EQ(m.service_state(), State::Running);
  EXPECT_EQ(m.fw.file(where::kAgentToml), toml);
}

// The machine lock is one only administrators can take: a mutex a standard user created first
// under the older installers' name, whatever its DACL, neither holds the run up nor fails it;
// the same mutex held by an older installer (administrators made it) still keeps this run out.
// (Tokens and object security are modelled by the fake: under Wine every program is an
// administrator.)
TEST(UpdateSafety, OnlyAnAdministratorsLockKeepsTheRunOut) {
  struct Case {
    const char* name;
    FakeWindows::Token creator;
    bool administrators_only;
    bool busy;
  } cases[] = {
      {"a standard user's mutex", FakeWindows::standard_user(), false, false},
      {"a standard user's mutex that denies everyone else", FakeWindows::standard_user(), true, false},
      {"an older installer's mutex", FakeWindows::administrators(), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallMachine m;
    enrolled_v1(m);
    FakeActor other(m.fw, c.creator);
    ASSERT_TRUE(other.hold_mutex("Global\\VaroInstallerRun", c.administrators_only));

    int status = run_console_install(m.sys, m.settings);

    if (c.busy) {
      EXPECT_EQ(status, kConsoleAnotherRun);
      EXPECT_EQ(last_line(m.fw.out), "INSTALL_FAILED:another Varo installation is in progress on this device; try "
                                     "again when it has finished");
      EXPECT_TRUE(m.fw.http_requests.empty());
    } else {
      EXPECT_EQ(status, 0) << m.fw.out;
      EXPECT_EQ(last_line(m.fw.out), "INSTALL_OK");
      EXPECT_TRUE(m.fw.has_file(where::kInstallerLockFile));
    }
  }
}

// Nor can a standard user take the lock file itself once the data folder is secured.
TEST(UpdateSafety, AStandardUserCannotTakeTheLockFile) {
  InstallMachine m;
  enrolled_v1(m);
  ASSERT_EQ(run_console_install(m.sys, m.settings), 0) << m.fw.out;
  FakeActor alice(m.fw, FakeWindows::standard_user());
  EXPECT_FALSE(alice.open_for_append(where::kInstallerLockFile));
  EXPECT_FALSE(alice.write_file(where::kInstallerLockFile, ""));
}

TEST(UpdateSafety, TheResultLineIsOneLineForReadersThatBreakAtACarriageReturn) {
  InstallMachine m;
  enrolled_v1(m);
  m.new_build().enroll = {3, "step 1\rstep 2\r\n", "error: key expired\r", false};

  int status = run_console_install(m.sys, m.settings);

  EXPECT_EQ(status, 2);
  std::string last = last_line(m.fw.out);
  EXPECT_EQ(last.find('\r'), std::string::npos) << last;
  EXPECT_EQ(last, "INSTALL_FAILED:varo-agent enroll exited with code 3 | step 1 | step 2 |  | error: key expired | "
                  "; rolled back to previous build");
}

TEST(UpdateSafety, TheLogHoldsTheRunLineEveryProgressLineAndTheResult) {
  InstallMachine m;
  m.capture_log();
  enrolled_v1(m);
  m.fw.http_routes.erase(m.build_url());

  int status = run_console_install(m.sys, m.settings);

  EXPECT_EQ(status, 1);
  std::string log = m.installer_log();
  EXPECT_NE(log.find(" INFO installer run version=\"" VARO_VERSION "\" mode=\"console\" elevated=\"yes\" "
                     "server=\"https://portal.example.test\" site=\"site-42\" key_length=26\n"),
            std::string::npos) << log;
  EXPECT_EQ(log.find(InstallMachine::kKey), std::string::npos);
  EXPECT_NE(log.find(" INFO Cleaning up any leftover processes and files from a previous install/update...\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find(" INFO INSTALL_FAILED:downloading "), std::string::npos) << log;
  EXPECT_EQ(log.find(" INFO \n"), std::string::npos);  // the console's empty lines are not kept
}

}  // namespace
}  // namespace varo::testing
