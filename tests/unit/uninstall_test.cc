#include "install/uninstall/uninstall.h"

#include <gtest/gtest.h>

#include "install/support_session/banner_registration.h"
#include "install/transaction/interrupted_run.h"
#include "install/service/service_control.h"
#include "install/uninstall/uninstall_entry.h"
#include "install_machine.h"

namespace varo::testing {
namespace {

using State = FakeService::State;

constexpr const char* kSupportCopy = R"(C:\Program Files\Varo\varo-support.exe)";
constexpr const char* kStaged = R"(C:\Program Files\Varo\staging\varo-agent-1.exe)";

struct Uninstall : InstallMachine {
  UninstallOutcome uninstall() {
    UninstallOutcome outcome = run_uninstall(sys, {"--uninstall", "--non-interactive"}, true, progress);
    fw.release_locks();
    return outcome;
  }

  void ad_hoc_agent(bool running) {
    older_agent(running);
    fw.put_file(where::kAgentToml, "support_mode = \"ad_hoc\"\n");
    fw.put_file(kSupportCopy, "support copy");
  }
  // What of the agent is left: files under the two folders (the installer log aside; the run's
  // lock goes with the run) and the service.
  std::vector<std::string> agent_files() const {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : fw.files)
      if ((path.starts_with(FakeWindows::key(where::kInstallDir)) || path.starts_with(FakeWindows::key(where::kDataDir))) &&
          path != FakeWindows::key(where::kInstallerLog))
        out.push_back(path);
    return out;
  }
  bool run_value_deleted() const {
    for (const auto& call : reg_calls)
      if (call.args == run_value_delete_args()) return true;
    return false;
  }
};

template <class T>
const T* as(const UninstallOutcome& outcome) {
  return std::get_if<T>(&outcome.value);
}

// The states a device can be in when its admin removes the agent: each ends with nothing of the
// agent left but the installer log, or is refused with the agent as it was.
TEST(UninstallTest, RemovesEverythingButTheLogFromEveryInstalledState) {
  struct Case {
    const char* name;
    void (*lay_out)(Uninstall&);
  };
  const Case cases[] = {
      {"persistent agent running", [](Uninstall& m) { m.older_agent(true); }},
      {"persistent agent stopped", [](Uninstall& m) { m.older_agent(false); }},
      {"ad-hoc agent whose session has ended", [](Uninstall& m) { m.ad_hoc_agent(false); }},
      {"leftovers of an interrupted update",
       [](Uninstall& m) {
         m.older_agent(true);
         m.fw.put_file(where::kAgentBackup, InstallMachine::kOldBuild);
         m.fw.put_file(where::kAgentTomlSetAside, "support_mode = \"persistent\"\n");
         m.fw.put_file(kStaged, "half a build");
       }},
      {"files without a service", [](Uninstall& m) { m.fw.put_file(where::kAgentExe, "agent"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uninstall m;
    c.lay_out(m);
    m.fw.put_file(where::kInstallerLog, "earlier runs\n");
    m.fw.registry_keys[FakeWindows::key(kUninstallSubkey)] = {{"DisplayName", std::string("Varo Agent")}};
    UninstallOutcome outcome = m.uninstall();
    const auto* removed = as<UninstallOutcome::Removed>(outcome);
    ASSERT_NE(removed, nullptr);
    EXPECT_TRUE(removed->was_installed);
    EXPECT_FALSE(m.service_state().has_value()) << "the service is deleted";
    EXPECT_EQ(m.agent_files(), std::vector<std::string>{});
    EXPECT_FALSE(m.fw.directories.count(FakeWindows::key(where::kInstallDir)));
    EXPECT_TRUE(m.fw.file(where::kInstallerLog).value_or("").starts_with("earlier runs\n"));
    EXPECT_TRUE(m.run_value_deleted());
    EXPECT_FALSE(m.fw.registry_key(kUninstallSubkey)) << "Installed apps no longer lists the agent";
    EXPECT_TRUE(m.scm.processes.empty()) << "no agent process outlives the removal";
  }
}

TEST(UninstallTest, NothingInstalledSucceedsAndSaysSo) {
  Uninstall m;
  UninstallOutcome outcome = m.uninstall();
  const auto* removed = as<UninstallOutcome::Removed>(outcome);
  ASSERT_NE(removed, nullptr);
  EXPECT_FALSE(removed->was_installed);
  EXPECT_NE(m.fw.out.find("The Varo agent is not installed on this device; nothing to remove."),
            std::string::npos);
  // A second uninstall after a first one is the same case.
  m.older_agent(true);
  ASSERT_NE(as<UninstallOutcome::Removed>(m.uninstall()), nullptr);
  UninstallOutcome second = m.uninstall();
  const auto* again = as<UninstallOutcome::Removed>(second);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->was_installed);
}

// Refusals and failures before the point of no return leave a working agent.
TEST(UninstallTest, RefusalsAndEarlyFailuresLeaveTheAgentRunning) {
  struct Case {
    const char* name;
    void (*lay_out)(Uninstall&);
    const char* want;
    bool kept;  // the agent was put back (status 2) rather than never touched (status 1)
  };
  const Case cases[] = {
      {"a support session is running", [](Uninstall& m) { m.ad_hoc_agent(true); },
       "a one-time support session is running on this device", false},
      // Nothing is deleted through a link, and not even the lock is made where it leads.
      {"the install folder is a junction", [](Uninstall& m) {
         m.older_agent(true);
         m.fw.reparse_points.insert(FakeWindows::key(where::kInstallDir));
       },
       "C:\\Program Files\\Varo is a junction or a symbolic link", false},
      {"the service cannot be deleted", [](Uninstall& m) {
         FakeService& s = m.older_agent(true);
         s.failure_reset = "60";
         s.failure_actions = "restart/1000";
         m.scm.denied_verbs.insert("delete");
       },
       "deleting the service failed: sc.exe delete failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uninstall m;
    c.lay_out(m);
    auto files_before = m.agent_files();
    const auto actions_before = m.scm.services.at("varoagent").failure_actions;
    UninstallOutcome outcome = m.uninstall();
    if (c.kept) {
      const auto* kept = as<UninstallOutcome::KeptAgent>(outcome);
      ASSERT_NE(kept, nullptr);
      EXPECT_TRUE(kept->message.starts_with(c.want)) << kept->message;
    } else {
      const auto* failed = as<UninstallOutcome::Failed>(outcome);
      ASSERT_NE(failed, nullptr);
      EXPECT_TRUE(failed->error.one_line().starts_with(c.want)) << failed->error.one_line();
    }
    EXPECT_EQ(m.service_state(), State::Running);
    EXPECT_EQ(m.agent_files(), files_before);
    const FakeService& service = m.scm.services.at("varoagent");
    // A refusal touches nothing; an undo gives the service back the recovery actions it had.
    EXPECT_EQ(service.failure_actions, actions_before);
  }
}

TEST(UninstallTest, AFileInUseFailsWithItsPathAndASecondRunFinishes) {
  Uninstall m;
  m.older_agent(true);
  m.fw.put_file(kSupportCopy, "support copy");
  m.fw.faults[FakeWindows::key(kSupportCopy)].delete_denied = true;
  UninstallOutcome first = m.uninstall();
  const auto* failed = as<UninstallOutcome::Failed>(first);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->error.one_line().find(kSupportCopy), std::string::npos) << failed->error.one_line();
  EXPECT_FALSE(m.service_state().has_value()) << "past the point of no return";

  m.fw.faults.clear();
  ASSERT_NE(as<UninstallOutcome::Removed>(m.uninstall()), nullptr);
  EXPECT_EQ(m.agent_files(), std::vector<std::string>{});
}

// An uninstall cut off at any child process or journal write (killed, or the power gone) leaves
// a working agent until the service is deleted: the next run undoes the stop from the journal.
// From the deletion on, a second uninstall removes the rest.
TEST(UninstallTest, ACutOffUninstallLeavesAWorkingAgentOrOneASecondRunRemoves) {
  auto cut_at = [](Uninstall& m, int kill_at) { return run_cut_at(m, kill_at, [&] { (void)m.uninstall(); }); };
  Uninstall whole;
  whole.older_agent(true);
  const int events = cut_at(whole, 0);
  ASSERT_GT(events, 4);
  for (int kill_at = 1; kill_at <= events; ++kill_at) {
    SCOPED_TRACE("cut at event " + std::to_string(kill_at));
    Uninstall m;
    m.older_agent(true);
    set_recovery_actions(m.sys, where::kServiceName);
    const auto actions_before = m.scm.services.at("varoagent").failure_actions;
    ASSERT_TRUE(actions_before.has_value() && !actions_before->empty());
    cut_at(m, kill_at);
    if (m.service_state().has_value()) {
      // What every next run does first, an install's as an uninstall's.
      finish_interrupted_run(m.sys, m.progress, where::kInstallerJournal);
      EXPECT_EQ(m.service_state(), State::Running);
      EXPECT_EQ(m.scm.services.at("varoagent").failure_actions, actions_before);
      EXPECT_TRUE(m.fw.has_file(where::kAgentExe));
      EXPECT_TRUE(m.fw.has_file(where::kAgentToml));
    } else {
      EXPECT_FALSE(m.fw.has_file(where::kInstallerJournal)) << "nothing is undone past the deletion";
      ASSERT_NE(as<UninstallOutcome::Removed>(m.uninstall()), nullptr);
      EXPECT_EQ(m.agent_files(), std::vector<std::string>{});
    }
  }
}

// Installed apps starts the uninstaller that lies in the install folder: it cannot delete its
// own image, so Windows removes it and the folder at the next restart.
TEST(UninstallTest, TheRunningUninstallerIsRemovedAtTheNextRestart) {
  Uninstall m;
  m.older_agent(true);
  m.fw.exe_path = kUninstallerExe;
  m.fw.put_file(kUninstallerExe, "MZ uninstaller");
  m.fw.faults[FakeWindows::key(kUninstallerExe)].delete_denied = true;  // the running image
  UninstallOutcome outcome = m.uninstall();
  const auto* removed = as<UninstallOutcome::Removed>(outcome);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(m.fw.deleted_at_restart, (std::vector<std::string>{kUninstallerExe, where::kInstallDir}));
  EXPECT_NE(m.fw.out.find(std::string(kUninstallerExe) +
                          " is the running uninstaller; Windows removes it at the next restart."),
            std::string::npos);
  EXPECT_FALSE(m.service_state().has_value());
}

TEST(UninstallTest, WaitsForNoOtherRunAndHandsOverWhenNotElevated) {
  Uninstall busy;
  busy.older_agent(true);
  busy.fw.locks_held_elsewhere.insert("VaroInstallerRun");
  UninstallOutcome refused = busy.uninstall();
  const auto* failed = as<UninstallOutcome::Failed>(refused);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->another_run_in_progress);
  EXPECT_EQ(busy.service_state(), State::Running);

  Uninstall user;
  user.older_agent(true);
  user.fw.elevated = false;
  user.fw.elevated_run.exit_code = 0;
  UninstallOutcome relayed = user.uninstall();
  const auto* handed = as<UninstallOutcome::HandedOver>(relayed);
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(handed->copy_status, 0u);
  ASSERT_EQ(user.fw.elevated_launches.size(), 1u);
  EXPECT_EQ(user.fw.elevated_launches[0].args, (std::vector<std::string>{"--uninstall", "--non-interactive"}));
  EXPECT_EQ(user.service_state(), State::Running) << "the unelevated run changes nothing itself";
}

}  // namespace
}  // namespace varo::testing
