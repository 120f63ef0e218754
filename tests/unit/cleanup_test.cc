/*
 * Tests the leftover sweep: killing stray processes by image name, removing stray update files and
 * stale staged downloads, and stopping the service before an update. The Cleanup fixture builds on
 * ControlTest, whose fakes (fw and scm) record commands, output, log lines, kills and sleeps and
 * advance a fake clock; it also puts an agent binary in place before each test. Each test compares
 * printed(), log_lines(), argv_of() and scm.killed against exact expected values, so both wording
 * and order are pinned. Tests that loop over cases first reset the fake state they touched.
 */
#include "install/service/cleanup.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "control_fixture.h"
#include "core/text.h"
#include "install/service/agent_service.h"
#include "install/download/staged_download.h"
#include "recording_sink.h"

namespace varo::testing {
namespace {

using namespace std::chrono_literals;

// The service's command line as the fake SCM reports it.
const std::string kBin = R"("C:\Program Files\Varo\varo-agent.exe" service)";
const std::string kHeader = "Cleaning up any leftover processes and files from a previous install/update...\n";
const std::string kNothing = "No running varo-agent.exe processes found to kill.\n";

class Cleanup : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // An agent binary at its installed path before every test.
    fw.put_file(where::kAgentExe, "agent");
  }
  // The exact line the sweep prints for each process tree it kills.
  std::string killed_line(uint32_t pid, const std::string& what) {
    return "Force-killed process tree for PID " + std::to_string(pid) + " (" + what + ").\n";
  }
};

TEST_F(Cleanup, NothingToDoPrintsSoAndDoesNotPause) {
  cleanup_leftovers(sys, sys_progress, where::kInstallDir);
  EXPECT_EQ(printed(), kHeader + kNothing);
  // No kill happened, so no pause happened either; the 500 ms pause only follows a kill.
  EXPECT_TRUE(fw.sleeps.empty());
  // One tasklist query per image name, in this fixed order: agent, its .old backup, its .new
  // parked copy, then the support copy.
  EXPECT_EQ(argv_of("tasklist.exe"),
            (std::vector<std::vector<std::string>>{
                {"/FI", "IMAGENAME eq varo-agent.exe", "/NH", "/FO", "CSV"},
                {"/FI", "IMAGENAME eq varo-agent.exe.old", "/NH", "/FO", "CSV"},
                {"/FI", "IMAGENAME eq varo-agent.exe.new", "/NH", "/FO", "CSV"},
                {"/FI", "IMAGENAME eq varo-support.exe", "/NH", "/FO", "CSV"}}));
  EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

TEST_F(Cleanup, TheServiceWorkerIsKilledOnceWhoeverFindsIt) {
  FakeService& s = scm.add_service("VaroAgent", kBin, true);
  uint32_t worker = s.pid;
  kill_leftover_processes(sys, sys_progress);
  // Found by CIM, by sc queryex and by the image scan: one kill, one event, one line.
  EXPECT_EQ(scm.killed, std::vector<uint32_t>{worker});
  EXPECT_EQ(argv_of("taskkill.exe").size(), 1u);
  EXPECT_EQ(printed(), killed_line(worker, "service worker (WMI)"));
  EXPECT_EQ(log_lines(), std::vector<std::string>{" WARN force-killing process pid=" + std::to_string(worker) +
                                                  " what=\"service worker (WMI)\""});
  EXPECT_EQ(scm.state("VaroAgent"), FakeService::State::Stopped);
  // A single 500 ms pause after the kills.
  EXPECT_EQ(fw.sleeps, std::vector<std::chrono::milliseconds>{500ms});
}

TEST_F(Cleanup, SweepsEveryLeftoverImageInOrder) {
  uint32_t support = scm.start_process("varo-support.exe");
  uint32_t parked = scm.start_process("varo-agent.exe.new");
  uint32_t old = scm.start_process("varo-agent.exe.old");
  uint32_t agent = scm.start_process("varo-agent.exe");
  // The CIM query fails silently, so only the image scan finds these processes.
  scm.cim_broken = true;  // its failure is dropped without a word
  kill_leftover_processes(sys, sys_progress);
  // Kill order follows the image query order, not the order the processes were started.
  EXPECT_EQ(scm.killed, (std::vector<uint32_t>{agent, old, parked, support}));
  const std::string what = "leftover varo-agent process";
  EXPECT_EQ(printed(), killed_line(agent, what) + killed_line(old, what) + killed_line(parked, what) +
                           killed_line(support, what));
  EXPECT_EQ(log_lines().size(), 4u);
}

TEST_F(Cleanup, TheInstallerRunningAsTheSupportCopyIsSpared) {
  // The installer itself runs from the support copy's path.
  fw.exe_path = R"(C:\Program Files\Varo\varo-support.exe)";
  uint32_t banner = scm.start_process("varo-support.exe");
  kill_leftover_processes(sys, sys_progress);
  EXPECT_FALSE(scm.installer_killed);
  // Another process with the same image is still killed, while the installer's own process is not.
  EXPECT_EQ(scm.killed, std::vector<uint32_t>{banner});
  EXPECT_EQ(printed(), killed_line(banner, "leftover varo-agent process"));

  // Alone, the installer's own process is no leftover at all.
  fw.out.clear();
  kill_leftover_processes(sys, sys_progress);
  EXPECT_FALSE(scm.installer_killed);
  EXPECT_EQ(printed(), kNothing);
}

TEST_F(Cleanup, AFailingTasklistIsLoggedPerImageAndTheSweepGoesOn) {
  // Every tasklist run fails, so the image scan finds nothing; the service worker is still found
  // and killed by other means.
  scm.missing_tools = {"tasklist.exe"};
  uint32_t worker = scm.add_service("VaroAgent", kBin, true).pid;
  kill_leftover_processes(sys, sys_progress);
  EXPECT_EQ(scm.killed, std::vector<uint32_t>{worker});
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], " WARN tasklist /FI IMAGENAME query failed error=tasklist /FI IMAGENAME image=\"varo-agent.exe\"");
  EXPECT_EQ(lines[4], " WARN tasklist /FI IMAGENAME query failed error=tasklist /FI IMAGENAME image=\"varo-support.exe\"");
}

TEST_F(Cleanup, StrayUpdateFiles) {
  const std::string target = where::kAgentExe, old = where::kAgentBackup, parked = where::kAgentParked;
  struct Case {
    const char* name;
    bool target_exists, old_exists, parked_exists, old_locked;
    std::string printed;
    std::vector<std::string> log;
    // nullopt means the agent binary is absent after the sweep.
    std::optional<std::string> target_after;  // the agent binary after the sweep
    bool old_after;                           // the backup is still there
  } cases[] = {
      {"none", true, false, false, false, "", {}, "current", false},
      {"both removed", true, true, true, false, "Removed stray " + old + "\nRemoved stray " + parked + "\n", {},
       "current", false},
      {"old held open: logged, .new still removed", true, true, true, true, "Removed stray " + parked + "\n",
       {" WARN could not remove stray update file (non-fatal) error=" + std::string(FakeWindows::kSharingViolation) +
        " path=" + old},
       "current", true},
      // The backup is then the only copy of a build: the sweep neither takes it nor guesses that it
      // belongs at the target (a journal's undo decides that, before the sweep).
      {"binary missing: the backup stays", false, true, true, false, "Removed stray " + parked + "\n",
       {" WARN kept a backup of the agent without the agent binary beside it path=" + old}, std::nullopt, true},
      {"binary missing, backup held open: the backup stays", false, true, false, true, "",
       {" WARN kept a backup of the agent without the agent binary beside it path=" + old}, std::nullopt, true},
      {"neither binary nor backup", false, false, true, false, "Removed stray " + parked + "\n", {}, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no files, an empty log and no output.
    for (const std::string& path : {target, old, parked}) fw.files.erase(FakeWindows::key(path));
    fw.write_file(where::kInstallerLog, "");
    fw.out.clear();
    if (c.target_exists) fw.put_file(target, "current");
    if (c.old_exists) fw.put_file(old, "previous");
    if (c.parked_exists) fw.put_file(parked, "parked");
    // A lock one hour past the fake clock's now makes removing the backup fail with a sharing
    // violation.
    fw.fault(old).locked_until = c.old_locked ? std::optional(fw.now + 1h) : std::nullopt;
    remove_stray_update_files(sys, sys_progress, where::kInstallDir);
    EXPECT_EQ(printed(), c.printed);
    EXPECT_EQ(log_lines(), c.log);
    EXPECT_EQ(fw.file(target), c.target_after);
    EXPECT_EQ(fw.has_file(old), c.old_after);
    // The parked .new file is removed in every case, whether or not the binary and backup exist.
    EXPECT_FALSE(fw.has_file(parked));
  }
}

// Downloads an interrupted run left in the staging folder go at the next run's sweep; the
// folder itself stays, and a folder that is a link is not followed.
TEST_F(Cleanup, StaleStagedDownloadsAreSwept) {
  const std::string dir = where::kStagingDir;
  const std::string stale = dir + R"(\varo-agent-1f40-17a2b3c4d5e6f708.exe)";
  const std::string previous = dir + R"(\varo-agent-previous-1f40-17a2b3c4d5e6f709.exe)";
  struct Case {
    const char* name;
    bool folder, link, locked;
    std::string printed;
    std::vector<std::string> log;
  } cases[] = {
      {"no staging folder", false, false, false, "", {}},
      {"both removed", true, false, false,
       "Removed stale staged download " + stale + "\nRemoved stale staged download " + previous + "\n", {}},
      {"one held open: logged, the other still removed", true, false, true,
       "Removed stale staged download " + previous + "\n",
       {" WARN could not remove stale staged download (non-fatal) error=" + std::string(FakeWindows::kSharingViolation) +
        " path=" + stale}},
      {"folder is a junction: not followed", true, true, false, "",
       {" WARN staging folder is a link or not a folder; not sweeping it path=" + dir}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.files.erase(FakeWindows::key(stale));
    fw.files.erase(FakeWindows::key(previous));
    // Resets the folder and any link marking so each case sets up its own layout.
    fw.directories.erase(FakeWindows::key(dir));
    fw.reparse_points.clear();
    fw.write_file(where::kInstallerLog, "");
    fw.out.clear();
    if (c.folder) {
      fw.put_file(stale, "half a build");
      fw.put_file(previous, "a previous build");
    }
    // Marking the folder as a reparse point makes it a link, which the sweep logs and skips.
    if (c.link) fw.reparse_points.insert(FakeWindows::key(dir));
    fw.fault(stale).locked_until = c.locked ? std::optional(fw.now + 1h) : std::nullopt;

    cleanup_leftovers(sys, sys_progress, where::kInstallDir);

    EXPECT_EQ(printed(), kHeader + kNothing + c.printed);
    EXPECT_EQ(log_lines(), c.log);
    // The stale file survives only when it is locked or the folder is a link. The previous-build
    // download survives only in the link case.
    EXPECT_EQ(fw.has_file(stale), c.locked || c.link);
    EXPECT_EQ(fw.has_file(previous), c.link);
    // The sweep empties the folder but does not remove it.
    EXPECT_EQ(fw.directories.count(FakeWindows::key(dir)) > 0, c.folder);
  }
}

TEST_F(Cleanup, StopForUpdateOutcomes) {
  using Stop = ServiceScript::Stop;
  struct Case {
    const char* name;
    std::optional<ServiceScript> service;  // none: not installed
    bool running;
    std::string printed;
    std::chrono::milliseconds waited;
    // Only a service that did not stop can still name a worker: otherwise the sweep does not ask.
    bool asks_for_the_worker;
  };
  // A default-constructed script is the quick case; slow and stubborn vary only the stop delay or
  // the reaction to stop.
  ServiceScript quick, slow, stubborn;
  slow.stop_delay = 2s;
  stubborn.stop = Stop::Ignores;
  // 30500 ms is the 30 s wait for STOPPED plus the 500 ms pause after the kill.
  Case cases[] = {
      {"not installed", std::nullopt, false, "Service 'VaroAgent' is not running.\n" + kNothing, 0ms, false},
      {"stopped", quick, false, "Service 'VaroAgent' is not running.\n" + kNothing, 0ms, false},
      {"stops at once", quick, true,
       "Stopping service 'VaroAgent' (current state: RUNNING)...\nService 'VaroAgent' is stopped.\n" + kNothing, 0ms,
       false},
      {"stops after 2 s", slow, true,
       "Stopping service 'VaroAgent' (current state: RUNNING)...\nService 'VaroAgent' is stopped.\n" + kNothing,
       2000ms, false},
      {"ignores the stop: warned after 30 s, then killed", stubborn, true,
       "Stopping service 'VaroAgent' (current state: RUNNING)...\n"
       "Warning: service 'VaroAgent' did not reach STOPPED within 30 s.\n"
       "Force-killed process tree for PID {pid} (service worker (WMI)).\n",
       30500ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scm.services.clear();
    fw.out.clear();
    fw.commands.clear();
    uint32_t pid = 0;
    if (c.service) {
      scm.default_build.service = *c.service;
      // pid stays 0 when nothing is installed, so the alive check below is skipped.
      pid = scm.add_service("VaroAgent", kBin, c.running).pid;
    }
    auto started = fw.now;
    ASSERT_TRUE(stop_service_for_update(sys, sys_progress));
    std::string expected = c.printed;
    // Replaces the five-character {pid} placeholder with the worker's real pid.
    if (auto at = expected.find("{pid}"); at != std::string::npos) expected.replace(at, 5, std::to_string(pid));
    EXPECT_EQ(printed(), expected);
    // Elapsed time on the fake clock is exactly the polling and pausing the stop did.
    EXPECT_EQ(fw.now - started, c.waited);
    EXPECT_NE(scm.state("VaroAgent"), FakeService::State::Running);
    EXPECT_FALSE(pid && scm.alive(pid));
    // Looking up the worker goes through PowerShell or sc queryex; either counts as asking.
    const bool asked = std::any_of(fw.commands.begin(), fw.commands.end(), [](const RecordedCommand& c) {
      return c.program == "powershell.exe" || (c.args.size() > 0 && c.args[0] == "queryex");
    });
    EXPECT_EQ(asked, c.asks_for_the_worker);
  }
}

TEST_F(Cleanup, AServiceThatVanishesWhileStoppingCountsAsStopped) {
  scm.default_build.service.stop_delay = 10s;
  scm.add_service("VaroAgent", kBin, true);
  const auto gone_at = fw.now + 1s;
  // Removes the service once the fake clock reaches one second, partway through a 10 s stop.
  fw.clock_listeners.push_back([&](std::chrono::nanoseconds now) {
    if (now >= gone_at) scm.services.clear();
  });
  ASSERT_TRUE(stop_service_for_update(sys, sys_progress));
  EXPECT_TRUE(contains(printed(), "Service 'VaroAgent' is stopped.\n"));
  // One second of polls until the service vanishes, then the sweep's 500 ms pause.
  EXPECT_EQ(fw.now - (gone_at - 1s), 1000ms + 500ms);  // 1 s of polls, then the sweep's pause
}

TEST_F(Cleanup, StopForUpdateFailsOnlyOnQueryOrStopErrors) {
  // A service that does not accept stop requests fails the update rather than being killed.
  scm.default_build.service.stop = ServiceScript::Stop::Refuses;
  scm.add_service("VaroAgent", kBin, true);
  EXPECT_EQ(stop_service_for_update(sys, sys_progress).error().one_line(),
            "sc.exe stop failed: [SC] ControlService FAILED 1052:\r\n\r\n"
            "The requested control is not valid for this service.\r\n\r\n");

  scm.default_build.service.stop = ServiceScript::Stop::Stops;
  scm.add_service("VaroAgent", kBin, true);
  scm.denied_verbs = {"stop"};
  auto refused = stop_service_for_update(sys, sys_progress);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(),
            "sc.exe stop failed: [SC] OpenService FAILED 5:\r\n\r\nAccess is denied.\r\n\r\n");
  // The sweep only runs after a successful stop, so tasklist must not have run.
  EXPECT_TRUE(argv_of("tasklist.exe").empty()) << "no sweep after a failed stop";

  scm.missing_tools = {"sc.exe"};
  // When sc.exe cannot start, the failure shows up at the first query, before any stop is tried.
  EXPECT_EQ(stop_service_for_update(sys, sys_progress).error().one_line(), "sc.exe query: program not found");
}

}  // namespace
}  // namespace varo::testing
