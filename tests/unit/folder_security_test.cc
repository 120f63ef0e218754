// The install and data folders belong to administrators before the run changes anything: a
// folder a standard user turned into a junction is refused, and both folders are given an
// owner and permissions only administrators can change. (Windows' ACLs and junctions are
// modelled by the fake: Wine keeps no owner or ACEs and cannot create junctions.)
#include <gtest/gtest.h>

#include "install_machine.h"

namespace varo::testing {
namespace {

std::string failure_of(const InstallOutcome& o) {
  auto* f = o.if_failed();
  return f ? f->error.one_line() : "(not failed)";
}

// Nothing of the older agent was touched and nothing was run or fetched.
void nothing_changed(InstallMachine& m) {
  EXPECT_TRUE(m.fw.commands.empty());
  EXPECT_TRUE(m.fw.http_requests.empty());
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
  EXPECT_TRUE(m.fw.has_file(where::kAgentToml));
  EXPECT_EQ(m.service_state(), FakeService::State::Running);
}

// The data folder at start-up (startup/data_folder.h), the install folder in the flow.
TEST(FolderSecurity, BothFoldersAreSecuredOnEveryElevatedRun) {
  InstallMachine m;
  m.older_agent();
  log::setup(m.sys);
  ASSERT_TRUE(m.run().if_installed()) << m.fw.out;
  EXPECT_EQ(m.fw.restricted, (std::vector<std::string>{where::kDataDir, where::kInstallDir}));
}

TEST(FolderSecurity, AnUnelevatedRunSecuresNothing) {
  InstallMachine m;
  m.fw.elevated = false;
  (void)m.run();
  EXPECT_TRUE(m.fw.restricted.empty());
}

TEST(FolderSecurity, AJunctionOrAFailedSecuringStopsTheRunBeforeAnyChange) {
  struct Case {
    const char* name;
    std::function<void(InstallMachine&)> arrange;
    std::string failure;
    std::vector<std::string> restricted;
  } cases[] = {
      {"data folder is a junction",
       [](InstallMachine& m) { m.fw.reparse_points.insert(FakeWindows::key(where::kDataDir)); },
       R"(C:\ProgramData\Varo is a junction or a symbolic link, which could redirect the installer's changes )"
       R"(elsewhere; refusing to use it. An administrator must remove C:\ProgramData\Varo before the Varo )"
       "installer can run.",
       {}},
      {"install folder is a symbolic link",
       [](InstallMachine& m) { m.fw.reparse_points.insert(FakeWindows::key(where::kInstallDir)); },
       R"(C:\Program Files\Varo is a junction or a symbolic link, which could redirect the installer's changes )"
       "elsewhere; refusing to use it. Remove it and run the installer again.",
       {where::kDataDir}},
      {"the data folder's security cannot be set",
       [](InstallMachine& m) { m.fw.fault(where::kDataDir).security_denied = true; },
       R"(securing C:\ProgramData\Varo: Access is denied. (os error 5))",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallMachine m;
    m.older_agent();
    c.arrange(m);
    log::setup(m.sys);
    EXPECT_EQ(failure_of(m.run()), c.failure);
    EXPECT_EQ(m.fw.restricted, c.restricted);
    nothing_changed(m);
  }
}

}  // namespace
}  // namespace varo::testing
