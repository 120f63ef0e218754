// The installer log of an elevated run lies in a folder only administrators control, opened so
// that no link leads it elsewhere; what a standard user prepared there first is moved aside and
// made afresh. Windows' owners, ACLs, links and handles are modelled by the fake: Wine keeps
// no owners or ACEs and cannot make junctions.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/locations.h"
#include "fake_windows.h"
#include "startup/log.h"

namespace varo {
namespace {

using testing::FakeActor;
using testing::FakeWindows;

constexpr const char* kDir = R"(C:\ProgramData\Varo)";
constexpr const char* kLog = R"(C:\ProgramData\Varo\installer.log)";
constexpr const char* kHosts = R"(C:\Windows\System32\drivers\etc\hosts)";
// The unique name an entry is moved aside to: the fake's process id and system time in hex.
constexpr const char* kSuffix = ".moved-1f40-17979cfe362a0000";

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { log::reset_for_tests(); }
  void TearDown() override { log::reset_for_tests(); }
  void start_run() {
    sys_.emplace(fw.system());
    log::setup(*sys_);
  }
  FakeWindows fw;
  FakeActor alice{fw, FakeWindows::standard_user()};
  std::optional<System> sys_;
};

TEST_F(LogFileTest, AnElevatedRunSecuresTheFolderBeforeTheLogIsOpened) {
  start_run();
  log::warn("first event");
  EXPECT_EQ(fw.restricted, std::vector<std::string>{kDir});
  EXPECT_NE(fw.file(kLog).value_or("").find("first event"), std::string::npos);
  EXPECT_EQ(log::file_path(), kLog);
  // A standard user cannot put anything in the folder now, the log included.
  EXPECT_FALSE(alice.write_file(kLog, "forged line\n"));
  EXPECT_FALSE(alice.make_link(std::string(kDir) + R"(\agent.toml)", kHosts));
}

// What a standard user prepared before the run: each is moved aside under a unique name, the
// run logs to a fresh file in a fresh folder, and nothing reaches what a link pointed to.
TEST_F(LogFileTest, WhatAStandardUserMadeFirstIsMovedAsideAndMadeAfresh) {
  struct Case {
    const char* name;
    std::function<void(FakeActor&)> prepare;
    std::string moved_from, moved_to, why;
  } cases[] = {
      {"their folder with a link at installer.log",
       [](FakeActor& user) {
         ASSERT_TRUE(user.make_folder(kDir));
         ASSERT_TRUE(user.make_link(kLog, kHosts));
       },
       kDir, std::string(kDir) + kSuffix, "it is owned by PC\\alice, not by administrators) and made it afresh"},
      {"their log in an administrators' folder",
       [](FakeActor& user) { ASSERT_TRUE(user.write_file(kLog, "their text\n")); },
       kLog, std::string(kLog) + kSuffix, "it is owned by PC\\alice, not by administrators)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::reset_for_tests();
    fw = FakeWindows();
    fw.put_file(kHosts, "127.0.0.1 localhost\n");
    // The data folder exists (administrators') for the last case only.
    if (std::string(c.name).find("administrators' folder") != std::string::npos) {
      ASSERT_TRUE(fw.create_directories(kDir));  // as an older run left it, not yet secured
    }
    FakeActor user(fw, FakeWindows::standard_user());
    c.prepare(user);
    start_run();
    log::warn("after the start");

    EXPECT_TRUE(fw.exists(c.moved_to));
    EXPECT_FALSE(fw.reparse_points.count(FakeWindows::key(kDir)));
    EXPECT_FALSE(fw.reparse_points.count(FakeWindows::key(kLog)));
    const std::string log_text = fw.file(kLog).value_or("");
    EXPECT_NE(log_text.find("WARN moved " + c.moved_from + " aside to " + c.moved_to + " (" + c.why),
              std::string::npos)
        << log_text;
    EXPECT_NE(log_text.find("after the start"), std::string::npos);
    EXPECT_EQ(fw.file(kHosts), "127.0.0.1 localhost\n");
    EXPECT_EQ(fw.restricted, std::vector<std::string>{kDir});
    auto owner = fw.owner_of(kLog);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->administrators);
  }
}

// A handle the user opened before the run keeps the write access it was opened with; it now
// writes to the file moved aside, never into the run's log.
TEST_F(LogFileTest, AHandleOpenedBeforeTheRunCannotWriteIntoTheLog) {
  ASSERT_TRUE(alice.make_folder(kDir));
  auto handle = alice.open_for_append(kLog);
  ASSERT_TRUE(handle);
  start_run();
  log::warn("genuine line");
  ASSERT_TRUE(alice.append(*handle, "forged line\n"));
  EXPECT_EQ(fw.file(kLog).value_or("").find("forged line"), std::string::npos);
  EXPECT_NE(fw.file(std::string(kDir) + kSuffix + R"(\installer.log)").value_or("").find("forged line"),
            std::string::npos);
  EXPECT_NE(fw.file(kLog).value_or("").find("genuine line"), std::string::npos);
}

// Where the folder cannot be made safe, the run logs to the console only and says why there;
// the run itself stops before the lock (data_folder_test.cc).
TEST_F(LogFileTest, AFolderThatCannotBeMadeSafeLeavesTheConsoleOnly) {
  struct Case {
    const char* name;
    std::function<void(FakeWindows&, FakeActor&)> prepare;
    std::string note;
  } cases[] = {
      {"their folder cannot be moved",
       [](FakeWindows& w, FakeActor& user) {
         ASSERT_TRUE(user.make_folder(kDir));
         w.fault(kDir).rename_denied = true;
       },
       std::string(kDir) + " cannot be trusted: it is owned by PC\\alice, not by administrators, and it could not be "
           "moved aside (" + FakeWindows::kAccessDenied + "). An administrator must remove " + kDir +
           " before the Varo installer can run. The log is not written to a file this run."},
      {"the folder cannot be secured",
       [](FakeWindows& w, FakeActor&) {
         ASSERT_TRUE(w.create_directories(kDir));
         w.fault(kDir).security_denied = true;
       },
       std::string("securing ") + kDir + ": " + FakeWindows::kAccessDenied +
           ". The log is not written to a file this run."},
      // Left where it is, for the run to refuse: moved aside, the run would go on in a fresh
      // folder and the link's target would never be reported.
      {"the folder is their junction to System32",
       [](FakeWindows&, FakeActor& user) { ASSERT_TRUE(user.make_link(kDir, R"(C:\Windows\System32)")); },
       std::string(kDir) + " is a junction or a symbolic link, which could redirect the installer's changes "
           "elsewhere; refusing to use it. An administrator must remove " + kDir +
           " before the Varo installer can run. The log is not written to a file this run."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::reset_for_tests();
    fw = FakeWindows();
    FakeActor user(fw, FakeWindows::standard_user());
    c.prepare(fw, user);
    start_run();
    log::warn("after the start");
    EXPECT_NE(fw.out.find(c.note), std::string::npos) << fw.out;
    EXPECT_EQ(fw.file(kLog).value_or(""), "");
    EXPECT_FALSE(fw.exists(R"(C:\Windows\System32\installer.log)"));
    EXPECT_FALSE(fw.exists(std::string(kDir) + kSuffix));
  }
}

// A run that only hands over to its elevated copy writes nothing under C:\ProgramData: a folder
// it made there would be the user's. Its log is in the user's temporary folder.
TEST_F(LogFileTest, AnUnelevatedRunLogsToTheUsersTemporaryFolder) {
  fw.elevated = false;
  start_run();
  log::warn("handing over");
  const std::string temp_log = R"(C:\Users\admin\AppData\Local\Temp\varo-installer.log)";
  EXPECT_EQ(log::file_path(), temp_log);
  EXPECT_NE(fw.file(temp_log).value_or("").find("handing over"), std::string::npos);
  EXPECT_FALSE(fw.exists(kDir));
  EXPECT_TRUE(fw.restricted.empty());
}

}  // namespace
}  // namespace varo
