// C:\ProgramData\Varo as a standard user may have prepared it before an elevated run: whatever
// the run kind, the folder ends made with its protected security from the creating call on,
// secured in place (only where nobody else could hold a handle that changes it), moved aside and
// made afresh, or refused before the machine lock and before any change. Windows' owners, DACLs
// and handles that keep the access they were opened with are modelled by the fake: Wine keeps
// no owners or ACEs.
#include "startup/data_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "install/transaction/journal.h"
#include "install/transaction/interrupted_run.h"
#include "install/uninstall/uninstall.h"
#include "install_machine.h"
#include "main/dispatch.h"

namespace varo::testing {
namespace {

using State = DataFolder::State;

constexpr const char* kDir = R"(C:\ProgramData\Varo)";
constexpr const char* kHosts = R"(C:\Windows\System32\drivers\etc\hosts)";
// The unique name an entry is moved aside to: the fake's process id and system time in hex.
constexpr const char* kSuffix = ".moved-1f40-17979cfe362a0000";

std::string in_dir(const char* name) { return std::string(kDir) + "\\" + name; }

enum class RunKind { Install, Uninstall, ElevatedBanner };

struct Row {
  const char* name;
  // Lays out the machine as the user (and earlier runs) left it; `held` is the user's handle on
  // the folder, where they keep one.
  std::function<void(InstallMachine&, FakeActor& alice, std::optional<int>& held)> prepare;
  State expected;
  // Entries (names inside the data folder) expected moved aside under the unique suffix.
  std::vector<const char*> moved_entries = {};
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"absent", [](InstallMachine&, FakeActor&, std::optional<int>&) {}, State::Made},
      {"made by a standard user",
       [](InstallMachine&, FakeActor& alice, std::optional<int>&) { ASSERT_TRUE(alice.make_folder(kDir)); },
       State::MadeAfresh},
      {"made by a standard user who keeps a WRITE_DAC handle (sharing delete)",
       [](InstallMachine&, FakeActor& alice, std::optional<int>& held) {
         ASSERT_TRUE(alice.make_folder(kDir));
         auto handle = alice.open_entry(kDir, {.write_dac = true, .add_file = true, .shares_delete = true});
         ASSERT_TRUE(handle);
         held = *handle;
       },
       State::MadeAfresh},
      {"made by a standard user who holds it without delete sharing",
       [](InstallMachine&, FakeActor& alice, std::optional<int>& held) {
         ASSERT_TRUE(alice.make_folder(kDir));
         ASSERT_TRUE(alice.write_file(in_dir("uninstall-entry.reg"), "Windows Registry Editor Version 5.00\r\n"));
         auto handle = alice.open_entry(kDir, {.write_dac = true, .add_file = true, .shares_delete = false});
         ASSERT_TRUE(handle);
         held = *handle;
       },
       State::Refused},
      {"administrators' with ProgramData's inherited DACL (users may add files)",
       [](InstallMachine& m, FakeActor&, std::optional<int>&) { ASSERT_TRUE(m.fw.create_directories(kDir)); },
       State::SecuredInPlace},
      {"administrators' whose DACL lets a user change its security",
       [](InstallMachine& m, FakeActor&, std::optional<int>&) {
         ASSERT_TRUE(m.fw.create_directories(kDir));
         m.fw.control_granted[FakeWindows::key(kDir)].insert("PC\\alice");
       },
       State::MadeAfresh},
      {"administrators' holding the user's .reg file, task definition, lock file and journal",
       [](InstallMachine& m, FakeActor& alice, std::optional<int>&) {
         ASSERT_TRUE(m.fw.create_directories(kDir));
         for (const char* name : {"uninstall-entry.reg", "end-support-session-task.xml", "VaroInstallerRun.lock",
                                  "installer.journal"})
           ASSERT_TRUE(alice.write_file(in_dir(name), "theirs"));
       },
       State::SecuredInPlace,
       {"uninstall-entry.reg", "end-support-session-task.xml", "VaroInstallerRun.lock", "installer.journal"}},
      {"administrators' holding the user's journal, which they hold without delete sharing",
       [](InstallMachine& m, FakeActor& alice, std::optional<int>& held) {
         ASSERT_TRUE(m.fw.create_directories(kDir));
         ASSERT_TRUE(alice.write_file(in_dir("installer.journal"), "theirs"));
         auto handle = alice.open_entry(in_dir("installer.journal"), {.write_dac = true, .shares_delete = false});
         ASSERT_TRUE(handle);
         held = *handle;
       },
       State::Refused},
      {"administrators' holding a file of the user's that the run never uses, held open",
       [](InstallMachine& m, FakeActor& alice, std::optional<int>& held) {
         ASSERT_TRUE(m.fw.create_directories(kDir));
         ASSERT_TRUE(alice.write_file(in_dir("notes.txt"), "theirs"));
         auto handle = alice.open_entry(in_dir("notes.txt"), {.write_dac = true, .shares_delete = false});
         ASSERT_TRUE(handle);
         held = *handle;
       },
       State::SecuredInPlace},
      {"a junction to System32",
       [](InstallMachine&, FakeActor& alice, std::optional<int>&) {
         ASSERT_TRUE(alice.make_link(kDir, R"(C:\Windows\System32)"));
       },
       State::Refused},
      {"an earlier installer's, with the running agent holding agent.log open",
       [](InstallMachine& m, FakeActor&, std::optional<int>& held) {
         m.older_agent(true);
         m.fw.put_file(where::kAgentLog, "agent started\n");
         FakeActor agent(m.fw, FakeWindows::administrators());
         auto handle = agent.open_entry(where::kAgentLog, {.shares_delete = false});
         ASSERT_TRUE(handle);
         held = *handle;
       },
       State::SecuredInPlace},
  };
  return table;
}

// What a run left that the user could still change: the folder itself and whatever of the
// run's own entries it holds.
std::vector<std::string> changeable_by(const FakeWindows& fw, const FakeWindows::Token& user) {
  std::vector<std::string> out;
  if (fw.may_change(user, kDir)) out.push_back(kDir);
  for (const auto& [path, bytes] : fw.files) {
    const std::string prefix = FakeWindows::key(kDir) + "\\";
    if (!path.starts_with(prefix) || path.find('\\', prefix.size()) != std::string::npos) continue;
    if (run_uses_data_entry(path.substr(prefix.size())) && fw.may_change(user, path)) out.push_back(path);
  }
  return out;
}

TEST(DataFolderTest, EveryStateEndsTrustworthyOrRefusedBeforeAnyChange) {
  for (const Row& row : rows()) {
    for (RunKind kind : {RunKind::Install, RunKind::Uninstall, RunKind::ElevatedBanner}) {
      SCOPED_TRACE(std::string(row.name) + (kind == RunKind::Install     ? " / install"
                                            : kind == RunKind::Uninstall ? " / uninstall"
                                                                         : " / elevated banner"));
      log::reset_for_tests();
      InstallMachine m;
      m.fw.put_file(kHosts, "127.0.0.1 localhost\n");
      FakeActor alice(m.fw, FakeWindows::standard_user());
      std::optional<int> held;
      row.prepare(m, alice, held);
      DataFolder folder = prepare_data_folder(m.sys);
      ASSERT_EQ(folder.state, row.expected) << folder.refusal;

      // The run proper, from the same prepared state: each kind's own start-up settles the
      // folder, and the lock comes next.
      log::reset_for_tests();
      InstallMachine run_machine;
      run_machine.fw.put_file(kHosts, "127.0.0.1 localhost\n");
      FakeActor run_alice(run_machine.fw, FakeWindows::standard_user());
      std::optional<int> run_held;
      row.prepare(run_machine, run_alice, run_held);
      const bool had_agent = run_machine.fw.has_file(where::kAgentExe);
      const auto before = run_machine.fw.files;
      std::optional<std::string> shown;
      int status = 0;
      if (kind == RunKind::ElevatedBanner) {
        FrontEnds fe;
        bool banner_ran = false;
        fe.banner = [&](WindowLabel) {
          banner_ran = true;
          return 0;
        };
        fe.window_start_failed = [&](const Error& error) { shown = error.one_line(); };
        status = run_installer(run_machine.sys, {run_machine.fw.exe_path, "--banner-only"}, fe);
        EXPECT_EQ(banner_ran, row.expected != State::Refused);
      } else {
        log::setup(run_machine.sys);
        if (kind == RunKind::Install) {
          InstallOutcome outcome = run_machine.run();
          if (row.expected == State::Refused) {
            auto* failed = std::get_if<InstallOutcome::Failed>(&outcome.value);
            ASSERT_NE(failed, nullptr);
            EXPECT_FALSE(failed->another_run_in_progress);
            shown = failed->error.one_line();
          } else {
            EXPECT_NE(outcome.if_installed(), nullptr) << run_machine.fw.out;
          }
        } else {
          UninstallOutcome outcome = run_uninstall(run_machine.sys, {"--uninstall", "--non-interactive"}, true,
                                                   run_machine.progress);
          run_machine.fw.release_locks();
          auto* failed = std::get_if<UninstallOutcome::Failed>(&outcome.value);
          if (row.expected == State::Refused) {
            ASSERT_NE(failed, nullptr);
            shown = failed->error.one_line();
          } else {
            EXPECT_EQ(failed, nullptr) << run_machine.fw.out;
          }
        }
      }
      FakeWindows& fw = run_machine.fw;
      EXPECT_EQ(fw.file(kHosts), "127.0.0.1 localhost\n");
      if (row.expected == State::Refused) {
        // Before the lock and before any change: no tool ran, no file changed, and the text
        // says what is wrong and who must act.
        if (kind == RunKind::ElevatedBanner) {
          EXPECT_EQ(status, 1);
        }
        ASSERT_TRUE(shown);
        EXPECT_NE(shown->find("An administrator must remove"), std::string::npos) << *shown;
        EXPECT_TRUE(fw.commands.empty()) << fw.commands.front().program;
        EXPECT_EQ(fw.files, before);
        EXPECT_FALSE(fw.exists(where::kInstallerLockFile));
        continue;
      }
      // Nothing the run or a tool later reads can be changed by the user, not even through a
      // handle they kept: its security now lands on what was moved aside, if anywhere.
      if (run_held) (void)run_alice.reset_security(*run_held);
      EXPECT_TRUE(fw.secured(kDir));
      EXPECT_EQ(changeable_by(fw, FakeWindows::standard_user()), std::vector<std::string>{});
      EXPECT_FALSE(run_alice.write_file(in_dir("agent.toml"), "server_url = \"https://elsewhere\"\n"));
      if (row.expected == State::MadeAfresh) {
        EXPECT_TRUE(fw.exists(std::string(kDir) + kSuffix));
      }
      for (const char* name : row.moved_entries) {
        EXPECT_TRUE(fw.exists(in_dir(name) + kSuffix)) << name;
        EXPECT_EQ(fw.file(in_dir(name) + kSuffix), "theirs") << name;
      }
      if (kind == RunKind::Install && had_agent) {
        EXPECT_EQ(fw.file(where::kAgentExe), InstallMachine::kNewBuild);
      }
    }
  }
}

// An earlier installer's folder had ProgramData's permissions, which let users add files: a
// handle opened then keeps that right after the folder is secured. What it adds is the user's
// own, and the run never uses it: a journal it forged is not acted on, and the journal's own
// file is made new.
TEST(DataFolderTest, WhatAKeptHandleAddsIsNeverActedOn) {
  log::reset_for_tests();
  InstallMachine m;
  m.older_agent(true);
  FakeActor alice(m.fw, FakeWindows::standard_user());
  auto handle = alice.open_entry(kDir, {.add_file = true});
  ASSERT_TRUE(handle);
  log::setup(m.sys);
  ASSERT_TRUE(m.fw.secured(kDir));
  // The folder's security stops a new file by name; the kept handle does not.
  EXPECT_FALSE(alice.write_file(where::kInstallerJournal, "x"));
  ASSERT_TRUE(alice.create_through(*handle, "installer.journal",
                                   "varo-installer journal 1\nrecovery-actions-cleared\nservice-stopped\n"
                                   "binary-backed-up\nbuild-placed sha256\n"));
  ASSERT_TRUE(alice.create_through(*handle, "installer.journal.tmp", "theirs"));

  InstallOutcome outcome = m.run();
  EXPECT_NE(outcome.if_installed(), nullptr) << m.fw.out;
  EXPECT_NE(m.fw.out.find("it is owned by PC\\alice, not by administrators"), std::string::npos)
      << m.fw.out;
  EXPECT_EQ(m.fw.out.find("Undid the cut-off run's changes"), std::string::npos) << m.fw.out;
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kNewBuild);
  EXPECT_FALSE(m.fw.exists(where::kInstallerJournal));
  EXPECT_FALSE(m.fw.exists(std::string(where::kInstallerJournal) + ".tmp"));
}

}  // namespace
}  // namespace varo::testing
