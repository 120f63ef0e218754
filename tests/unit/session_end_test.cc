#include "ui/session_end.h"

#include <gtest/gtest.h>

#include "fake_windows.h"

namespace varo::testing {
namespace {

const std::string kMarker = R"(C:\ProgramData\Varo\adhoc_end_requested)";
const std::string kScript =
    "Start-Sleep -Seconds 20; $s = Get-Service -Name 'VaroAgent' -ErrorAction SilentlyContinue; "
    "if ($s -and $s.Status -eq 'Running') { Stop-Service -Name 'VaroAgent' -ErrorAction SilentlyContinue }";

class SessionEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fw.on_command([this](const RecordedCommand& c) -> std::optional<Result<CommandOutput>> {
      if (c.program == "powershell.exe" && !powershell_starts) return fail("program not found");
      if (c.program == "sc.exe" && !sc_starts) return fail("program not found");
      if (c.program == "sc.exe") return CommandOutput{sc_exit, "", ""};
      if (c.program == "schtasks.exe") {
        // The task as SYSTEM writes the marker, whatever the caller may write.
        if (task_writes_marker) fw.files[FakeWindows::key(kMarker)] = "";
        return CommandOutput{task_registered ? 0u : 1u, "", ""};
      }
      return CommandOutput{};
    });
  }
  FakeWindows fw;
  System sys = fw.system();
  bool powershell_starts = true;
  bool sc_starts = true;
  uint32_t sc_exit = 0;
  bool task_registered = true;
  bool task_writes_marker = false;

  // "program (spawned) flags [arg] ...": readable when a run differs.
  static std::string describe(const RecordedCommand& c) {
    std::string o = c.program + (c.spawned ? " (spawned)" : "") + " flags " + std::to_string(c.flags);
    for (const auto& a : c.args) o += " [" + a + "]";
    return o;
  }
  std::vector<std::string> ran() const {
    std::vector<std::string> o;
    for (const auto& c : fw.commands) o.push_back(describe(c));
    return o;
  }

  const RecordedCommand kDelayedStop{"powershell.exe",
                                     {"-NoProfile", "-WindowStyle", "Hidden", "-Command", kScript},
                                     0x08000200,
                                     true};
  const RecordedCommand kStopNow{"sc.exe", {"stop", "VaroAgent"}, 0x08000000, false};
  const RecordedCommand kRunTask{"schtasks.exe", {"/Run", "/TN", "VaroEndSupportSession"}, 0x08000000, false};
};

TEST_F(SessionEnd, MarkerWrittenStartsTheDelayedStopAndNothingElse) {
  EXPECT_EQ(request_session_end(sys), SessionEndPath::DelayedStop);
  EXPECT_EQ(fw.file(kMarker), "");
  EXPECT_EQ(ran(), std::vector<std::string>{describe(kDelayedStop)});
}

TEST_F(SessionEnd, ExistingMarkerIsTruncatedAndAMissingFolderMade) {
  fw.put_file(kMarker, "left from an earlier session");
  EXPECT_EQ(request_session_end(sys), SessionEndPath::DelayedStop);
  EXPECT_EQ(fw.file(kMarker), "");

  FakeWindows fresh;
  fresh.on_command([](const RecordedCommand&) -> std::optional<Result<CommandOutput>> { return CommandOutput{}; });
  fresh.program_data = R"(E:\Shared\Data)";
  fresh.environment["ProgramData"] = R"(C:\Users\eve\pd)";
  System s = fresh.system();
  EXPECT_EQ(request_session_end(s), SessionEndPath::DelayedStop);
  EXPECT_EQ(fresh.file(R"(E:\Shared\Data\Varo\adhoc_end_requested)"), "");
}

TEST_F(SessionEnd, FailuresStopTheServiceAtOnce) {
  struct Case {
    const char* name;
    bool marker_denied, folder_blocked, powershell, sc;
    std::vector<std::string> want;
  } cases[] = {
      {"marker not writable, nor by the task", true, false, true, true, {describe(kRunTask), describe(kStopNow)}},
      {"folder cannot be made", false, true, true, true, {describe(kRunTask), describe(kStopNow)}},
      {"powershell cannot start", false, false, false, true, {describe(kDelayedStop), describe(kStopNow)}},
      {"sc cannot start either: still ends", false, false, false, false, {describe(kDelayedStop), describe(kStopNow)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fw.commands.clear();
    fw.files.clear();
    fw.directories.clear();
    fw.faults.clear();
    if (c.marker_denied) fw.fault(kMarker).write_denied = true;
    // A file where the folder should be: the folder cannot be made, so neither can the marker.
    if (c.folder_blocked) fw.put_file(R"(C:\ProgramData\Varo)", "");
    powershell_starts = c.powershell;
    sc_starts = c.sc;
    EXPECT_EQ(request_session_end(sys), SessionEndPath::StoppedNow);
    EXPECT_EQ(ran(), c.want);
  }
}

// The logon banner runs with a standard token: it cannot write the marker, and the service
// manager refuses it the stop. The end task, run as SYSTEM, writes the marker for it.
TEST_F(SessionEnd, AStandardUserEndsTheSessionThroughTheTaskOrIsToldItDidNot) {
  struct Case {
    const char* name;
    bool task_registered, task_writes_marker;
    uint32_t sc_exit;
    SessionEndPath want;
    std::vector<std::string> ran;
  } cases[] = {
      {"the task writes the marker", true, true, 5, SessionEndPath::DelayedStop,
       {describe(kRunTask), describe(kDelayedStop)}},
      {"no task, the stop refused", false, false, 5, SessionEndPath::NotEnded,
       {describe(kRunTask), describe(kStopNow)}},
      {"the task runs but writes nothing, the stop refused", true, false, 5, SessionEndPath::NotEnded,
       {describe(kRunTask), describe(kStopNow)}},
      {"no task, the service not running", false, false, 1062, SessionEndPath::StoppedNow,
       {describe(kRunTask), describe(kStopNow)}},
      {"no task, no service", false, false, 1060, SessionEndPath::StoppedNow,
       {describe(kRunTask), describe(kStopNow)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fw.commands.clear();
    fw.files.clear();
    fw.sleeps.clear();
    fw.fault(kMarker).write_denied = true;
    task_registered = c.task_registered;
    task_writes_marker = c.task_writes_marker;
    sc_exit = c.sc_exit;
    EXPECT_EQ(request_session_end(sys), c.want);
    EXPECT_EQ(ran(), c.ran);
    // The task's marker is waited for a bounded time, and only when the task was started.
    std::chrono::milliseconds waited{0};
    for (auto s : fw.sleeps) waited += s;
    EXPECT_LE(waited, kEndTaskWait);
    const bool waited_in_vain = c.task_registered && !c.task_writes_marker;
    EXPECT_EQ(waited, waited_in_vain ? kEndTaskWait : std::chrono::milliseconds{0});
  }
}

// schtasks /Run answers 0 as soon as the task has started; the task's `type nul >` then fails
// on a folder at the marker's name. A folder there is no marker: the banner falls back to the
// immediate stop, and says the session goes on when that is refused too.
TEST_F(SessionEnd, AFolderAtTheMarkersNameIsNoMarker) {
  struct Case {
    const char* name;
    uint32_t sc_exit;
    SessionEndPath want;
  } cases[] = {
      {"the stop refused: the session goes on", 5, SessionEndPath::NotEnded},
      {"the stop accepted", 0, SessionEndPath::StoppedNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fw.commands.clear();
    fw.files.clear();
    fw.sleeps.clear();
    ASSERT_TRUE(fw.create_directories(kMarker));
    fw.fault(kMarker).write_denied = true;  // the logon banner's standard token
    task_registered = true;
    task_writes_marker = false;
    sc_exit = c.sc_exit;
    EXPECT_EQ(request_session_end(sys), c.want);
    EXPECT_EQ(ran(), (std::vector<std::string>{describe(kRunTask), describe(kStopNow)}))
        << "no delayed stop as if the marker had been written";
    std::chrono::milliseconds waited{0};
    for (auto slept : fw.sleeps) waited += slept;
    EXPECT_EQ(waited, kEndTaskWait) << "the task was given its time to write a file";
    EXPECT_TRUE(fw.metadata(kMarker).value_or(FileInfo{}).is_directory);
  }
}

// The logon banner runs with a standard user's token in the folder the install secured: no
// fault is injected here, the fake's access checks refuse what Windows' would. The session ends
// through the task, and nothing the installer or the agent reads is the user's to write or to
// create, also under a name that is absent for a while (agent.toml while set aside).
TEST_F(SessionEnd, AStandardUsersTokenEndsTheSessionOnlyThroughTheTask) {
  const std::string dir = R"(C:\ProgramData\Varo)";
  ASSERT_TRUE(fw.create_directories(dir));
  for (const char* name : {"agent.toml", "adhoc_session.json", "installer.log", "agent.log"})
    fw.put_file(dir + "\\" + name, "as the agent and the installer wrote it");
  ASSERT_TRUE(fw.restrict_to_administrators(dir));
  fw.elevated = false;
  task_writes_marker = true;
  sc_exit = 5;  // the service manager refuses the user's stop
  EXPECT_EQ(request_session_end(sys), SessionEndPath::DelayedStop);
  EXPECT_EQ(ran(), (std::vector<std::string>{describe(kRunTask), describe(kDelayedStop)}));
  EXPECT_EQ(fw.file(kMarker), "");

  FakeActor user(fw, fw.user);
  for (const char* name : {"agent.toml", "adhoc_session.json", "installer.log", "agent.log", "adhoc_end_requested"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(user.write_file(dir + "\\" + name, "theirs"));
    EXPECT_EQ(fw.file(dir + "\\" + name).value_or("").find("theirs"), std::string::npos);
  }
  fw.files.erase(FakeWindows::key(dir + R"(\agent.toml)"));  // set aside by an update, for the enrollment
  for (const char* name : {"agent.toml", "agent.toml.old", "installer.journal", "VaroInstallerRun.lock", "sub"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(user.write_file(dir + "\\" + name, "theirs"));
    EXPECT_FALSE(user.make_folder(dir + "\\" + name));
    EXPECT_FALSE(user.make_link(dir + "\\" + name, R"(C:\Users\alice\theirs.txt)"));
    EXPECT_FALSE(fw.exists(dir + "\\" + name));
  }
}

}  // namespace
}  // namespace varo::testing
