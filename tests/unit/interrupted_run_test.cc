// A run that is cut off (killed, a power cut, a restart) never leaves a device without a
// complete agent build, never loses the configuration the device was enrolled with, and the
// next run finishes what it left before its own work and ends INSTALL_OK. The fake models a
// restart as a power cut: what was written and never flushed is lost, every process is gone
// and the service manager starts the automatic services again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "install/transaction/interrupted_run.h"
#include "install/transaction/journal.h"
#include "install_machine.h"
#include "main/console_driver.h"

namespace varo::testing {
namespace {

using State = FakeService::State;

// What the fake agent's enrollment writes, and what the device was enrolled with before.
const std::string kEnrolledConfig =
    "server_url = \"https://portal.example.test\"\nsupport_mode = \"persistent\"\n";
const std::string kDeviceConfig = kEnrolledConfig + "# enrolled before the update\n";

// ---------------------------------------------------------------- cut-off runs

// The machine states that matter for a cut.
struct MachineState {
  const char* name;
  std::function<void(InstallMachine&)> arrange;
  bool had_agent;
};

std::vector<MachineState> machine_states() {
  return {
      {"update over a running enrolled agent", [](InstallMachine& m) {
         m.older_agent(true);
         m.fw.put_file(where::kAgentToml, kDeviceConfig);
       }, true},
      {"update over a stopped agent", [](InstallMachine& m) {
         m.older_agent(false);
         m.fw.put_file(where::kAgentToml, kDeviceConfig);
       }, true},
      {"fresh machine", [](InstallMachine&) {}, false},
      {"fresh machine, previous build published",
       [](InstallMachine& m) { m.serve_previous(InstallMachine::kPreviousBuild, true); }, false},
  };
}

// The console install, ended at its `kill_at`-th event.
int run_cut_at(InstallMachine& m, int kill_at) {
  return run_cut_at(m, kill_at, [&] { (void)run_console_install(m.sys, m.settings); });
}

// The power goes and the machine starts again.
void restart(InstallMachine& m) {
  m.fw.power_cut();
  m.fw.release_locks();
  m.scm.reboot();
}

// After the cut and the restart: a complete build at varo-agent.exe (or nothing, on a machine
// that had no agent), and the enrolled configuration under one of its two names.
void expect_whole_after_cut(InstallMachine& m, const MachineState& state) {
  auto target = m.fw.file(where::kAgentExe);
  if (state.had_agent || target) {
    ASSERT_TRUE(target);
    // A machine without an agent may end with the server's previous build, rolled back to.
    EXPECT_TRUE(*target == InstallMachine::kOldBuild || *target == InstallMachine::kNewBuild ||
                (!state.had_agent && *target == InstallMachine::kPreviousBuild))
        << "not a whole build: " << target->size() << " bytes";
  }
  // Either the configuration the device was enrolled with, under one of its names, or the one
  // the cut-off run's enrollment wrote.
  if (state.had_agent) {
    auto config = m.fw.file(where::kAgentToml);
    EXPECT_TRUE(config == kDeviceConfig || config == kEnrolledConfig ||
                m.fw.file(where::kAgentTomlSetAside) == kDeviceConfig)
        << "the enrolled configuration is lost";
  }
}

// A complete build exists at varo-agent.exe or varo-agent.exe.old on every machine that had one.
void expect_a_build_kept(InstallMachine& m, const MachineState& state) {
  if (!state.had_agent) return;
  auto whole = [](const std::optional<std::string>& bytes) {
    return bytes == InstallMachine::kOldBuild || bytes == InstallMachine::kNewBuild;
  };
  EXPECT_TRUE(whole(m.fw.file(where::kAgentExe)) || whole(m.fw.file(where::kAgentBackup)))
      << "no complete build is left";
}

// A first install cut before its commit point is undone completely by the finishing alone: no
// build, no agent.toml (its enrollment's), and a service it registered stays registered and
// stopped, with the recovery actions its journal gives it.
void expect_first_install_undone(InstallMachine& m) {
  auto read = parse_journal(m.fw.file(where::kInstallerJournal).value_or("varo-installer journal 2\n"));
  ASSERT_TRUE(read) << read.error().one_line();
  const bool committed = journal_has(read->entries, JournalStep::Committed);
  const std::string before = m.fw.out;
  ASSERT_TRUE(finish_interrupted_run(m.sys, m.progress, where::kInstallerJournal)) << m.fw.out;
  m.fw.out = before;
  EXPECT_FALSE(m.fw.has_file(where::kInstallerJournal));
  if (committed) return;
  if (journal_has(read->entries, JournalStep::BuildPlaced)) {
    EXPECT_NE(m.fw.file(where::kAgentExe), InstallMachine::kNewBuild) << "the cut-off run's build is gone";
  }
  if (journal_has(read->entries, JournalStep::Enrolling)) {
    EXPECT_FALSE(m.fw.has_file(where::kAgentToml)) << "the cut-off run's enrollment is undone";
  }
  if (FakeService* s = m.scm.service(where::kServiceName)) {
    EXPECT_EQ(s->state, State::Stopped);
    if (journal_has(read->entries, JournalStep::ServiceRegistered)) {
      EXPECT_TRUE(s->failure_actions.has_value() && !s->failure_actions->empty()) << "the recovery actions journaled";
    }
  }
}

// The next run finishes what the cut left and installs: the new build enrolled and running,
// nothing staged, no backups, no journal.
void expect_next_run_installs(InstallMachine& m, bool journal_left) {
  m.fw.out.clear();
  int status = run_console_install(m.sys, m.settings);
  EXPECT_EQ(status, 0) << m.fw.out;
  EXPECT_TRUE(m.fw.out.ends_with("INSTALL_OK\n")) << m.fw.out;
  EXPECT_EQ(m.fw.out.find("Found the journal of an installer run that was cut off") != std::string::npos, journal_left)
      << m.fw.out;
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kNewBuild);
  EXPECT_EQ(m.fw.file(where::kAgentToml), kEnrolledConfig);
  FakeService* s = m.scm.service(where::kServiceName);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, State::Running);
  EXPECT_EQ(m.scm.processes.at(s->pid).build, InstallMachine::kNewBuild);
  for (const char* gone : {where::kAgentBackup, where::kAgentParked, where::kAgentTomlSetAside, where::kInstallerJournal})
    EXPECT_FALSE(m.fw.has_file(gone)) << gone;
  EXPECT_TRUE(m.staged_files().empty());
}

TEST(InterruptedRun, EveryCutLeavesAWholeMachineAndTheNextRunInstalls) {
  for (const MachineState& state : machine_states()) {
    int events = 0;
    {
      InstallMachine clean;
      state.arrange(clean);
      events = run_cut_at(clean, 0);
    }
    ASSERT_GT(events, 10) << state.name;
    for (int kill_at = 1; kill_at <= events; ++kill_at) {
      SCOPED_TRACE(std::string(state.name) + ", cut at event " + std::to_string(kill_at));
      InstallMachine m;
      state.arrange(m);
      run_cut_at(m, kill_at);
      const bool journal_left = m.fw.has_file(where::kInstallerJournal);
      restart(m);
      expect_whole_after_cut(m, state);
      if (!state.had_agent) expect_first_install_undone(m);
      expect_next_run_installs(m, journal_left && state.had_agent);
    }
  }
}

// A journal this program did not write, or that is damaged, is never acted on: it is kept for
// support under another name, the run says so (on the console and so in installer.log), and
// the run installs.
TEST(InterruptedRun, AnUnreadableJournalIsKeptAsideAndNothingIsDoneFromIt) {
  InstallMachine m;
  m.older_agent();
  m.fw.put_file(where::kInstallerJournal, "varo-installer journal 1\nformat-disk\n");
  m.capture_log();
  int status = run_console_install(m.sys, m.settings);
  EXPECT_EQ(status, 0) << m.fw.out;
  EXPECT_NE(m.fw.out.find("The journal cannot be read (line 2 of the journal names no known step); kept it as " +
                          std::string(where::kInstallerJournal) + ".unreadable-"),
            std::string::npos)
      << m.fw.out;
  EXPECT_NE(m.installer_log().find("the installer's journal cannot be read; nothing was done from it"), std::string::npos);
  EXPECT_NE(m.installer_log().find("The journal cannot be read"), std::string::npos);
  EXPECT_FALSE(m.fw.has_file(where::kInstallerJournal));
  int kept = 0;
  for (const auto& [path, bytes] : m.fw.files)
    if (path.starts_with(FakeWindows::key(where::kInstallerJournal) + ".unreadable-")) {
      ++kept;
      EXPECT_EQ(bytes, "varo-installer journal 1\nformat-disk\n");
    }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kNewBuild);
}

// A run that committed (its build passed the startup check) and was cut before it cleaned up is
// completed, not undone.
TEST(InterruptedRun, ACommittedRunIsCompleted) {
  InstallMachine m;
  m.older_agent();
  const std::vector<JournalEntry> entries = {
      {JournalStep::RecoveryActionsCleared, {{"recovery", "fixed"}}},
      {JournalStep::ServiceStopped, {{"state", "RUNNING"}}},
      {JournalStep::BinaryBackedUp, {{"target", where::kAgentExe}, {"backup", where::kAgentBackup}}},
      {JournalStep::BuildPlaced, {{"target", where::kAgentExe}, {"sha256", sha256_hex(InstallMachine::kNewBuild)}}},
      {JournalStep::ConfigSetAside, {{"config", where::kAgentToml}, {"aside", where::kAgentTomlSetAside}, {"moved", "yes"}}},
      {JournalStep::Enrolling, {{"config", where::kAgentToml}}},
      {JournalStep::ServiceRegistered, {{"created", "no"}}},
      {JournalStep::ServiceStarted, {}},
      {JournalStep::Committed, {}}};
  m.fw.put_file(where::kAgentBackup, InstallMachine::kOldBuild);
  m.fw.put_file(where::kAgentExe, InstallMachine::kNewBuild);
  m.fw.put_file(where::kAgentTomlSetAside, "the old enrollment");
  m.fw.put_file(where::kInstallerJournal, journal_text(entries));
  ASSERT_TRUE(finish_interrupted_run(m.sys, m.progress, where::kInstallerJournal));
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kNewBuild);
  EXPECT_FALSE(m.fw.has_file(where::kAgentBackup));
  EXPECT_FALSE(m.fw.has_file(where::kAgentTomlSetAside));
  EXPECT_EQ(m.fw.file(where::kAgentToml), kEnrolledConfig);
  EXPECT_FALSE(m.fw.has_file(where::kInstallerJournal));
  EXPECT_NE(m.fw.out.find("completed it."), std::string::npos) << m.fw.out;
}

// ---------------------------------------------------------------- at random

// Updates and first installs with faults at random points: any child process may fail to
// start, the run may be cut at any event, the machine may restart. After each: the machine is
// whole, and a rerun ends INSTALL_OK. The seed of a failing case is in its trace, so that it
// can be replayed: VARO_PROPERTY_SEED=<seed> VARO_PROPERTY_RUNS=1. The test command runs a
// short budget; a longer run is one variable away (VARO_PROPERTY_RUNS=5000).
TEST(InterruptedRun, RandomFaultsNeverLeaveAHalfState) {
  const char* runs_text = std::getenv("VARO_PROPERTY_RUNS");
  const char* seed_text = std::getenv("VARO_PROPERTY_SEED");
  const int runs = runs_text ? std::atoi(runs_text) : 60;
  const uint64_t first_seed = seed_text ? std::strtoull(seed_text, nullptr, 10) : std::random_device{}();
  std::printf("InterruptedRun.RandomFaultsNeverLeaveAHalfState: seeds %llu to %llu\n",
              static_cast<unsigned long long>(first_seed), static_cast<unsigned long long>(first_seed + runs - 1));
  const auto states = machine_states();
  for (int i = 0; i < runs; ++i) {
    const uint64_t seed = first_seed + static_cast<uint64_t>(i);
    SCOPED_TRACE("VARO_PROPERTY_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);
    const MachineState& state = states[random() % states.size()];
    InstallMachine m;
    state.arrange(m);
    // A child that cannot be started, now and then; a cut; a restart or not.
    auto faulty_run = [&](int children, int events) {
      const int failing_child = static_cast<int>(random() % static_cast<uint64_t>(children));
      int started = 0;
      m.fw.command_handlers.insert(m.fw.command_handlers.begin(),
                                   [&](const RecordedCommand&) -> std::optional<Result<CommandOutput>> {
                                     if (++started == failing_child) return Result<CommandOutput>(fail("program not found"));
                                     return std::nullopt;
                                   });
      run_cut_at(m, 1 + static_cast<int>(random() % static_cast<uint64_t>(events)));
      m.fw.command_handlers.erase(m.fw.command_handlers.begin());
      if (random() % 2) restart(m);
      else m.fw.release_locks();
    };
    faulty_run(60, 60);
    bool journal_left = m.fw.has_file(where::kInstallerJournal);
    expect_whole_after_cut(m, state);
    // Now and then the next run is cut too, or meets a fault, while it finishes the cut-off run:
    // the journal it finishes stays until it is finished, and a build is never lost on the way.
    if (journal_left && random() % 2) {
      faulty_run(20, 30);
      expect_a_build_kept(m, state);
      journal_left = m.fw.has_file(where::kInstallerJournal);
    }
    expect_next_run_installs(m, journal_left);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace varo::testing
