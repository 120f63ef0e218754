// The one undo walk, driven directly: journals of the runs that matter, faults in the walk itself
// (a rename that fails, a state query that fails, a file already gone), and the run that walks
// (the failed run itself, the next install, an uninstall). What the files and the service are afterwards,
// and that the journal stays exactly when a step could not be undone.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "install/service/service_control.h"
#include "install/transaction/interrupted_run.h"
#include "install/transaction/journal.h"
#include "install/uninstall/uninstall.h"
#include "install_machine.h"
#include "main/console_driver.h"

namespace varo::testing {
namespace {

using State = FakeService::State;

const std::string kDeviceConfig = "server_url = \"https://portal.example.test\"\nsupport_mode = \"persistent\"\n";
const std::string kWrittenConfig = "written by the cut-off run's enrollment\n";

using namespace journaled;

// The files the walk may touch, by path; absent means no file there.
using Files = std::map<std::string, std::optional<std::string>>;

Files files_of(InstallMachine& m) {
  Files out;
  for (const char* path : {where::kAgentExe, where::kAgentBackup, where::kAgentToml, where::kAgentTomlSetAside})
    out[path] = m.fw.file(path);
  return out;
}

struct Journal_ {
  const char* name;
  std::vector<JournalEntry> entries;
  std::function<void(InstallMachine&)> arrange;  // the machine as the cut and the restart left it
  Files undone;                                  // the files once the walk has undone every step
  bool service_running_after;                    // the service runs again once undone
  // How the failed run itself ends, without a fault in its walk: the new build ran on a device
  // with an agent service only from the enrollment on, and only then is it a rollback.
  std::string failed_run_result;
};

std::vector<Journal_> journals() {
  const auto old_build = std::optional<std::string>(InstallMachine::kOldBuild);
  const auto none = std::optional<std::string>();
  return {
      {"an update cut after its placement",
       {recovery_cleared(), service_stopped(), backed_up(), placed()},
       [](InstallMachine& m) {
         m.older_agent(true);
         m.fw.put_file(where::kAgentToml, kDeviceConfig);
         m.fw.put_file(where::kAgentBackup, InstallMachine::kOldBuild);
         m.fw.put_file(where::kAgentExe, InstallMachine::kNewBuild);
       },
       {{where::kAgentExe, old_build}, {where::kAgentBackup, none}, {where::kAgentToml, kDeviceConfig},
        {where::kAgentTomlSetAside, none}},
       true,
       "Failed: the step failed"},
      {"an update cut during its enrollment",
       {recovery_cleared(), service_stopped(), backed_up(), placed(), set_aside(true), enrolling()},
       [](InstallMachine& m) {
         m.older_agent(false);
         m.fw.put_file(where::kAgentBackup, InstallMachine::kOldBuild);
         m.fw.put_file(where::kAgentExe, InstallMachine::kNewBuild);
         m.fw.put_file(where::kAgentTomlSetAside, kDeviceConfig);
         m.fw.put_file(where::kAgentToml, kWrittenConfig);
       },
       {{where::kAgentExe, old_build}, {where::kAgentBackup, none}, {where::kAgentToml, kDeviceConfig},
        {where::kAgentTomlSetAside, none}},
       true,
       "RolledBack: the step failed; rolled back to previous build"},
      {"a first install cut after registering its service",
       {placed(), set_aside(false), enrolling(), registered(true)},
       [](InstallMachine& m) {
         m.scm.add_service(where::kServiceName, InstallMachine::kServiceBin, false, where::kServiceDisplayName);
         m.fw.put_file(where::kAgentExe, InstallMachine::kNewBuild);
         m.fw.put_file(where::kAgentToml, kWrittenConfig);
       },
       {{where::kAgentExe, none}, {where::kAgentBackup, none}, {where::kAgentToml, none}, {where::kAgentTomlSetAside, none}},
       false,
       "Failed: the step failed; no previous build available to roll back to"},
  };
}

struct Fault {
  const char* name;
  std::function<void(InstallMachine&)> arrange;
  // Whether the walk cannot finish, and what it says then.
  const char* error = nullptr;
  // The files when it cannot (nullopt: as the cut left them).
  std::function<std::optional<Files>(const Journal_&, const Files& before)> files_after;
};

std::vector<Fault> faults() {
  return {
      {"no fault", [](InstallMachine&) {}, nullptr,
       [](const Journal_& j, const Files&) { return std::optional<Files>(j.undone); }},
      {"the state query fails",
       [](InstallMachine& m) {
         m.fw.command_handlers.insert(m.fw.command_handlers.begin(),
                                      [](const RecordedCommand& c) -> std::optional<Result<CommandOutput>> {
                                        if (c.program.ends_with("sc.exe") && !c.args.empty() && c.args[0] == "query")
                                          return Result<CommandOutput>(fail("program not found"));
                                        return std::nullopt;
                                      });
       },
       "a cut-off installer run could not be finished: querying the agent service",
       [](const Journal_&, const Files& before) { return std::optional<Files>(before); }},
      {"the backup will not rename",
       [](InstallMachine& m) { m.fw.fault(where::kAgentBackup).rename_denied = true; },
       "a cut-off installer run could not be finished: putting C:\\Program Files\\Varo\\varo-agent.exe.old back over",
       // Never the only copy: the backup stays while the placed build cannot be taken back.
       [](const Journal_& j, const Files& before) {
         if (!before.at(where::kAgentBackup)) return std::optional<Files>(j.undone);
         return std::optional<Files>();  // checked below: the backup and the target as before
       }},
      {"the files are already gone",
       [](InstallMachine& m) {
         for (const char* path : {where::kAgentExe, where::kAgentBackup, where::kAgentTomlSetAside})
           m.fw.files.erase(FakeWindows::key(path));
       },
       nullptr, nullptr},
  };
}

std::string outcome_text(const InstallOutcome& o) {
  if (auto* r = o.if_rolled_back()) return "RolledBack: " + r->message;
  if (auto* f = o.if_failed()) return "Failed: " + f->error.one_line();
  return "Installed";
}

enum class Mode { FailedRun, NextInstall, Uninstall };

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::FailedRun: return "the failed run itself";
    case Mode::NextInstall: return "the next install";
    case Mode::Uninstall: return "an uninstall";
  }
  return "";
}

TEST(CutOffUndo, EveryJournalTimesEveryFaultTimesEveryRun) {
  for (const Journal_& j : journals())
    for (const Fault& fault : faults())
      for (Mode mode : {Mode::FailedRun, Mode::NextInstall, Mode::Uninstall}) {
        SCOPED_TRACE(std::string(j.name) + ", " + fault.name + ", " + mode_name(mode));
        InstallMachine m;
        j.arrange(m);
        m.fw.put_file(where::kInstallerJournal, journal_text(j.entries));
        const size_t own_handlers = m.fw.command_handlers.size();
        auto clear_fault = [&] {
          m.fw.command_handlers.erase(m.fw.command_handlers.begin(),
                                      m.fw.command_handlers.begin() +
                                          static_cast<std::ptrdiff_t>(m.fw.command_handlers.size() - own_handlers));
          m.fw.faults.clear();
        };
        fault.arrange(m);
        const Files before = files_of(m);
        const auto backup_before = before.at(where::kAgentBackup);
        const bool backup_failed = fault.error && std::string(fault.name) == "the backup will not rename";
        // A walk with nothing to rename finishes whatever the rename fault.
        const bool fails = fault.error && !(backup_failed && !backup_before);

        if (mode == Mode::FailedRun) {
          // The run's own undo, right where its step failed: the same walk, and a journal that
          // stays exactly when a step of it failed, for the next run to finish.
          InstallOutcome outcome = m.fail_run(j.entries, "the step failed");
          clear_fault();
          EXPECT_EQ(m.fw.has_file(where::kInstallerJournal), fails) << m.fw.out;
          const std::string result = outcome_text(outcome);
          if (!fault.error) {
            if (fault.files_after) {
              EXPECT_EQ(result, j.failed_run_result) << m.fw.out;
            }
          } else if (fails) {
            // Only a rollback says its undo failed; a run whose new build never ran fails with
            // its own cause, and the undo's failure is in the log and the journal.
            // A first install's service that cannot be queried is not known to be there: nothing
            // would run a build brought back, so there is no rollback to fail.
            const bool service_known = journal_has(j.entries, JournalStep::RecoveryActionsCleared) ||
                                       std::string_view(fault.name) != "the state query fails";
            const bool rollback = j.failed_run_result != "Failed: the step failed" && service_known;
            EXPECT_EQ(result.starts_with("Failed: the step failed; rollback also failed: "), rollback) << result;
            if (!rollback) {
              EXPECT_EQ(result, "Failed: the step failed");
            }
            if (auto expected = fault.files_after(j, before)) {
              EXPECT_EQ(files_of(m), *expected);
            } else {
              EXPECT_EQ(m.fw.file(where::kAgentBackup), InstallMachine::kOldBuild);
              EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kNewBuild);
            }
            m.fw.release_locks();
            ASSERT_TRUE(finish_interrupted_run(m.sys, m.progress, where::kInstallerJournal)) << m.fw.out;
          }
          if (fault.files_after) {
            EXPECT_EQ(files_of(m), j.undone) << m.fw.out;
          }
          FakeService* s = m.scm.service(where::kServiceName);
          ASSERT_TRUE(s);
          if (!j.service_running_after) {
            EXPECT_EQ(s->state, State::Stopped);
          } else if (m.fw.has_file(where::kAgentExe)) {
            EXPECT_EQ(s->state, State::Running) << m.fw.out;
          }
          EXPECT_TRUE(s->failure_actions.has_value() && !s->failure_actions->empty());
          continue;
        }
        // The walk alone first, as every run starts it.
        Status finished = finish_interrupted_run(m.sys, m.progress, where::kInstallerJournal);
        clear_fault();
        ASSERT_EQ(finished.has_value(), !fails) << (finished ? "" : finished.error().one_line()) << m.fw.out;
        EXPECT_EQ(m.fw.has_file(where::kInstallerJournal), fails) << "the journal stays exactly when a step failed";
        if (fails) {
          EXPECT_TRUE(finished.error().one_line().starts_with(fault.error)) << finished.error().one_line();
          if (auto expected = fault.files_after(j, before)) {
            EXPECT_EQ(files_of(m), *expected);
          } else {
            // The placed build stays where it could not be taken back, and its backup with it.
            EXPECT_EQ(m.fw.file(where::kAgentBackup), InstallMachine::kOldBuild);
            EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kNewBuild);
          }
          // A target that may hold the cut-off build is not started.
          FakeService* s = m.scm.service(where::kServiceName);
          if (s && backup_failed) {
            EXPECT_NE(s->state, State::Running);
          }
          // The run itself then does none of its own work and says why; the next run tries
          // again and finishes.
          m.fw.put_file(where::kInstallerJournal, journal_text(j.entries));
          for (const auto& [path, bytes] : before)
            if (bytes) m.fw.put_file(path, *bytes);
          fault.arrange(m);
          m.fw.out.clear();
          if (mode == Mode::NextInstall) {
            EXPECT_EQ(run_console_install(m.sys, m.settings), 1);
            EXPECT_NE(m.fw.out.find(std::string("INSTALL_FAILED:") + fault.error), std::string::npos) << m.fw.out;
            EXPECT_TRUE(m.staged_files().empty()) << "no download before the cut-off run is finished";
          } else {
            UninstallOutcome outcome = run_uninstall(m.sys, {"--uninstall", "--non-interactive"}, true, m.progress);
            const auto* failed = std::get_if<UninstallOutcome::Failed>(&outcome.value);
            ASSERT_NE(failed, nullptr);
            EXPECT_TRUE(failed->error.one_line().starts_with(fault.error)) << failed->error.one_line();
            EXPECT_TRUE(m.service_state().has_value() || !s) << "nothing of the uninstall's own work";
          }
          m.fw.release_locks();
          clear_fault();
          ASSERT_TRUE(finish_interrupted_run(m.sys, m.progress, where::kInstallerJournal));
          EXPECT_EQ(files_of(m), j.undone);
          continue;
        }
        if (fault.files_after) {
          EXPECT_EQ(files_of(m), j.undone);
        }
        // Nothing is ever the only copy that goes: a machine that had a build has one.
        if (before.at(where::kAgentBackup) || j.service_running_after) {
          EXPECT_TRUE(m.fw.has_file(where::kAgentExe) || m.fw.has_file(where::kAgentBackup) ||
                      !before.at(where::kAgentExe));
        }
        FakeService* s = m.scm.service(where::kServiceName);
        ASSERT_TRUE(s);
        // The service stays registered; it runs again when it ran before the cut-off run, and a
        // service the cut-off run created stays stopped, with the recovery actions journaled.
        if (!j.service_running_after) {
          EXPECT_EQ(s->state, State::Stopped);
        } else if (m.fw.has_file(where::kAgentExe)) {
          EXPECT_EQ(s->state, State::Running);
        }
        EXPECT_TRUE(s->failure_actions.has_value() && !s->failure_actions->empty());
        // Then the run's own work.
        m.fw.out.clear();
        if (mode == Mode::NextInstall) {
          EXPECT_EQ(run_console_install(m.sys, m.settings), 0) << m.fw.out;
        } else {
          UninstallOutcome outcome = run_uninstall(m.sys, {"--uninstall", "--non-interactive"}, true, m.progress);
          EXPECT_NE(std::get_if<UninstallOutcome::Removed>(&outcome.value), nullptr) << m.fw.out;
        }
        m.fw.release_locks();
      }
}

}  // namespace
}  // namespace varo::testing
