// The fake service manager is what every stage's tests stand on: its services must move
// through their states on the virtual clock as scripted.
#include "fake_scm.h"

#include <gtest/gtest.h>

#include "core/locations.h"

namespace varo::testing {
namespace {

using namespace std::chrono_literals;
using State = FakeService::State;

// Each case starts the service at time zero, then walks the virtual clock to each step's time and
// checks the state and whether the first process still lives. For example, the crash case reaches
// RUNNING at once (start_delay 0), stays up through 4999 ms and is gone at 5000 ms, run_for after
// reaching RUNNING.
TEST(FakeScm, ScriptedServicesMoveOnTheVirtualClock) {
  using Start = ServiceScript::Start;
  using Stop = ServiceScript::Stop;
  // One check: at this many milliseconds after the start, the expected state and whether the
  // started process is still alive.
  struct Step {
    std::chrono::milliseconds at;
    std::optional<State> state;
    bool process;
  };
  struct Case {
    const char* name;
    ServiceScript script;
    // When set, sc stop is sent once, at exactly 2 s, before the first step at or after 2000 ms.
    bool stop_at_2s;
    std::vector<Step> steps;
  };
  // Each script changes one field from the defaults (Run, Stops, zero delays). Slow stop, for
  // instance, holds STOP_PENDING for 4 s, so a stop sent at 2 s ends at 6000 ms.
  ServiceScript slow_start, hang, crash, slow_stop, ignores;
  slow_start.start_delay = 3s;
  hang.start = Start::Hang;
  crash.start = Start::Crash;
  crash.run_for = 5s;
  slow_stop.stop_delay = 4s;
  ignores.stop = Stop::Ignores;
  Case cases[] = {
      {"slow start", slow_start, false, {{0ms, State::StartPending, true}, {3000ms, State::Running, true}}},
      {"hang", hang, false, {{0ms, State::StartPending, true}, {60000ms, State::StartPending, true}}},
      {"crash", crash, false, {{0ms, State::Running, true}, {4999ms, State::Running, true}, {5000ms, State::Stopped, false}}},
      {"slow stop", slow_stop, true, {{2000ms, State::StopPending, true}, {6000ms, State::Stopped, false}}},
      {"ignores stop", ignores, true, {{2000ms, State::StopPending, true}, {60000ms, State::StopPending, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine for each case, so the timers and PIDs of one case cannot reach the next.
    FakeWindows fw;
    FakeScm scm(fw);
    fw.put_file(where::kAgentExe, "build");
    // The program file holds the bytes "build", so starting the service picks this case's script.
    scm.builds["build"].service = c.script;
    scm.add_service("VaroAgent", R"("C:\Program Files\Varo\varo-agent.exe" service)");
    // Step times are measured from this moment, not from clock zero.
    auto start = fw.now;
    ASSERT_EQ(fw.run_command("sc.exe", {"start", "VaroAgent"}, 0)->exit_code, 0u);
    uint32_t pid = scm.service("VaroAgent")->pid;
    EXPECT_TRUE(scm.alive(pid));
    for (const Step& step : c.steps) {
      // The elapsed-time check sends the stop only once, even when several steps lie past 2 s.
      if (c.stop_at_2s && fw.now - start < 2s && step.at >= 2000ms) {
        fw.advance(start + 2s - fw.now);
        ASSERT_EQ(fw.run_command("sc.exe", {"stop", "VaroAgent"}, 0)->exit_code, 0u);
      }
      // Advances by the gap to the step's time; a step at the current time advances by zero.
      fw.advance(start + step.at - fw.now);
      EXPECT_EQ(scm.state("VaroAgent"), step.state) << step.at.count() << " ms";
      EXPECT_EQ(scm.alive(pid), step.process) << step.at.count() << " ms";
    }
  }
}

// Walks one service through three program files. With none, sc exits with 2. A build scripted to
// Fail exits with start_error's default, 1053. Bytes with no entry in builds run as default_build
// and reach RUNNING at once.
TEST(FakeScm, TheProgramFileDecidesTheBuildAndAMissingOneCannotStart) {
  FakeWindows fw;
  FakeScm scm(fw);
  scm.add_service("VaroAgent", R"("C:\Program Files\Varo\varo-agent.exe" service)");
  auto missing = fw.run_command("sc.exe", {"start", "VaroAgent"}, 0);
  EXPECT_EQ(missing->exit_code, 2u);
  EXPECT_EQ(missing->stdout_bytes, "[SC] StartService FAILED 2:\r\n\r\nThe system cannot find the file specified.\r\n\r\n");

  fw.put_file(where::kAgentExe, "bad build");
  scm.builds["bad build"].service.start = ServiceScript::Start::Fail;
  EXPECT_EQ(fw.run_command("sc.exe", {"start", "VaroAgent"}, 0)->exit_code, 1053u);
  // These bytes have no entry in builds, so default_build decides how the service behaves.
  fw.put_file(where::kAgentExe, "good build");
  EXPECT_EQ(fw.run_command("sc.exe", {"start", "VaroAgent"}, 0)->exit_code, 0u);
  EXPECT_EQ(scm.state("VaroAgent"), State::Running);
}

TEST(FakeScm, KillingTheWorkerStopsTheServiceAndTheEnrollScriptAnswers) {
  FakeWindows fw;
  FakeScm scm(fw);
  fw.put_file(where::kAgentExe, "build");
  // Exit code 3, both output texts, and writes_config false, so this failed enroll leaves no
  // agent.toml behind.
  scm.builds["build"].enroll = EnrollScript{3, "out", "err", false};
  // running = true starts the service right away, so its pid already names a live worker.
  uint32_t pid = scm.add_service("VaroAgent", R"("C:\Program Files\Varo\varo-agent.exe" service)", true).pid;
  auto killed = fw.run_command("taskkill.exe", {"/F", "/T", "/PID", std::to_string(pid)}, 0);
  EXPECT_EQ(killed->exit_code, 0u);
  EXPECT_EQ(scm.state("VaroAgent"), State::Stopped);
  EXPECT_EQ(scm.service("VaroAgent")->win32_exit_code, 1067u);  // "terminated unexpectedly"

  auto enrolled = fw.run_command(where::kAgentExe, {"enroll", "--server", "https://p", "--code", "k",
                                                    "--support-mode", "ad_hoc"}, 0);
  EXPECT_EQ(std::pair(enrolled->exit_code, enrolled->stdout_bytes + enrolled->stderr_bytes),
            std::pair(3u, std::string("outerr")));
  EXPECT_FALSE(fw.has_file(where::kAgentToml));
  // Back to the defaults: exit 0 with writes_config true, so the next enroll writes agent.toml
  // from its --server and --support-mode arguments.
  scm.builds["build"].enroll = EnrollScript{};
  (void)fw.run_command(where::kAgentExe, {"enroll", "--server", "https://p", "--code", "k", "--support-mode", "ad_hoc"}, 0);
  EXPECT_EQ(fw.file(where::kAgentToml), "server_url = \"https://p\"\nsupport_mode = \"ad_hoc\"\n");
  // Both calls are recorded, the failed one included.
  EXPECT_EQ(scm.enrolls.size(), 2u);
}

// Recovery actions as the installer registers them: restart after 5 s, 5 s, then 10 s.
class FakeScmRecovery : public ::testing::Test {
 protected:
  // No builds entry is made here, so the service runs default_build unless a test scripts
  // builds["build"] before starting it; the script is picked at start time.
  FakeScmRecovery() {
    fw.put_file(where::kAgentExe, "build");
    scm.add_service("VaroAgent", R"("C:\Program Files\Varo\varo-agent.exe" service)");
  }
  void configure(const std::string& actions, const std::string& flag) {
    // A one-day reset period, far longer than the virtual time any of these tests covers.
    ASSERT_EQ(sc({"failure", "VaroAgent", "reset=", "86400", "actions=", actions}).exit_code, 0u);
    ASSERT_EQ(sc({"failureflag", "VaroAgent", flag}).exit_code, 0u);
  }
  CommandOutput sc(std::vector<std::string> args) { return *fw.run_command("sc.exe", args, 0); }
  uint32_t start() {
    EXPECT_EQ(sc({"start", "VaroAgent"}).exit_code, 0u);
    return scm.service("VaroAgent")->pid;
  }
  FakeWindows fw;
  FakeScm scm{fw};
};

// A killed worker fails at 0 s and restarts at 5 s; crashes and error stops fail at 1 s and
// restart at 6 s. Either way the service is still stopped at 4999 ms and, if it restarts at all,
// is running at 6000 ms. A clean stop and an empty actions list give no restart.
TEST_F(FakeScmRecovery, AFailureRestartsTheServiceAfterTheConfiguredDelay) {
  enum class Ending { Killed, Crashes, StopsWithError, StopsCleanly };
  struct Case {
    const char* name;
    std::string actions, flag;
    Ending ending;
    bool restarts;
  };
  const std::string kActions = "restart/5000/restart/5000/restart/10000";
  Case cases[] = {
      {"worker killed", kActions, "0", Ending::Killed, true},
      {"process dies", kActions, "0", Ending::Crashes, true},
      {"error stop with the flag", kActions, "1", Ending::StopsWithError, true},
      {"error stop without the flag", kActions, "0", Ending::StopsWithError, false},
      {"reported stop", kActions, "1", Ending::StopsCleanly, false},
      {"actions cleared", "", "1", Ending::Killed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine and service manager for each case; these shadow the fixture's members.
    FakeWindows fw;
    FakeScm scm(fw);
    fw.put_file(where::kAgentExe, "build");
    ServiceScript& script = scm.builds["build"].service;
    if (c.ending == Ending::Crashes) script.start = ServiceScript::Start::Crash;
    if (c.ending == Ending::StopsWithError) script.start = ServiceScript::Start::StopWithError;
    // Only the Crash and StopWithError scripts use run_for: they end the service 1 s after it
    // reaches RUNNING.
    script.run_for = 1s;
    scm.add_service("VaroAgent", R"("C:\Program Files\Varo\varo-agent.exe" service)");
    auto run = [&](std::vector<std::string> args) { return *fw.run_command("sc.exe", args, 0); };
    ASSERT_EQ(run({"failure", "VaroAgent", "reset=", "86400", "actions=", c.actions}).exit_code, 0u);
    ASSERT_EQ(run({"failureflag", "VaroAgent", c.flag}).exit_code, 0u);
    ASSERT_EQ(run({"start", "VaroAgent"}).exit_code, 0u);
    uint32_t first = scm.service("VaroAgent")->pid;
    if (c.ending == Ending::Killed) {
      ASSERT_EQ(fw.run_command("taskkill.exe", {"/F", "/T", "/PID", std::to_string(first)}, 0)->exit_code, 0u);
    }
    if (c.ending == Ending::StopsCleanly) {
      ASSERT_EQ(run({"stop", "VaroAgent"}).exit_code, 0u);
    }
    fw.advance(1s);  // the scripted endings happen here
    EXPECT_EQ(scm.state("VaroAgent"), State::Stopped);
    EXPECT_FALSE(scm.alive(first));
    fw.advance(3999ms);
    EXPECT_EQ(scm.state("VaroAgent"), State::Stopped) << "restarted before its delay";
    fw.advance(1001ms);
    // A restarted Crash or StopWithError run ends again only 1 s after its restart, so at this
    // point a restarted service still reads RUNNING.
    EXPECT_EQ(scm.state("VaroAgent") == State::Running, c.restarts);
    EXPECT_EQ(scm.service("VaroAgent")->recovery_restarts, c.restarts ? 1 : 0);
  }
}

TEST_F(FakeScmRecovery, RepeatedFailuresTakeTheNextActionAndTheLastOneRepeats) {
  scm.builds["build"].service.start = ServiceScript::Start::Crash;
  scm.builds["build"].service.run_for = 1s;
  configure("restart/5000/restart/5000/restart/10000", "1");
  auto t0 = fw.now;
  start();
  // Crashes 1 s after each start; restarts 5 s, 5 s, 10 s and 10 s after the crashes.
  std::vector<std::chrono::seconds> starts;
  int seen = 0;
  // Samples every 100 ms for 40 s and records the whole second at which the restart count changes.
  // Restarts fall on whole seconds, so truncating to seconds gives them exactly.
  for (int tick = 0; tick < 40 * 10; ++tick) {
    fw.advance(100ms);
    int restarts = scm.service("VaroAgent")->recovery_restarts;
    if (restarts != seen) {
      seen = restarts;
      starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(fw.now - t0));
    }
  }
  EXPECT_EQ(starts, (std::vector<std::chrono::seconds>{6s, 12s, 23s, 34s}));
  // Crashes at 1, 7, 13, 24 and 35 s. The restart the fifth crash would bring, at 45 s, lies past
  // the 40 s sampled.
  EXPECT_EQ(scm.service("VaroAgent")->failures, 5);
}

TEST_F(FakeScmRecovery, TheRestartRunsWhateverProgramFileIsThereAndAStartMeanwhileAnswers1056) {
  configure("restart/5000/restart/5000/restart/10000", "1");
  // The kill is the first failure, so the first action restarts the service 5 s later.
  uint32_t old_pid = start();
  ASSERT_EQ(fw.run_command("taskkill.exe", {"/F", "/T", "/PID", std::to_string(old_pid)}, 0)->exit_code, 0u);
  // The update renamed the old program away and placed the new one before the delay ran out.
  ASSERT_TRUE(fw.rename_replace(where::kAgentExe, where::kAgentBackup).has_value());
  fw.put_file(where::kAgentExe, "new build, not enrolled yet");
  // The restart reads the program file only now, so it runs the new bytes; they have no builds
  // entry and run as default_build.
  fw.advance(5s);
  ASSERT_EQ(scm.state("VaroAgent"), State::Running);
  uint32_t pid = scm.service("VaroAgent")->pid;
  EXPECT_EQ(scm.processes.at(pid).path, where::kAgentExe);
  // A start while the service is RUNNING answers 1056 with sc's usual failure text.
  auto again = sc({"start", "VaroAgent"});
  EXPECT_EQ(again.exit_code, 1056u);
  EXPECT_EQ(again.stdout_bytes, FakeScm::sc_failure("StartService", 1056));

  // Without a program file at the restart, the service stays stopped.
  ASSERT_EQ(fw.run_command("taskkill.exe", {"/F", "/T", "/PID", std::to_string(pid)}, 0)->exit_code, 0u);
  // The earlier kill is the second failure, and its action restarts after 5 s, well within the 10
  // s advanced. With no program file, though, the start has nothing to run.
  ASSERT_TRUE(fw.delete_file(where::kAgentExe).has_value());
  fw.advance(10s);
  EXPECT_EQ(scm.state("VaroAgent"), State::Stopped);
}

// The script reports STOPPED 2 s after RUNNING with service-specific code 3. configure is never
// called, so no failure actions exist.
TEST_F(FakeScmRecovery, AnErrorStopShowsItsServiceSpecificCode) {
  scm.builds["build"].service.start = ServiceScript::Start::StopWithError;
  scm.builds["build"].service.run_for = 2s;
  scm.builds["build"].service.exit_error = 3;
  start();
  fw.advance(2s);
  // query prints the status block, where a 1066 stop shows its service-specific code.
  std::string block = sc({"query", "VaroAgent"}).stdout_bytes;
  EXPECT_NE(block.find("WIN32_EXIT_CODE    : 1066  (0x42a)"), std::string::npos) << block;
  EXPECT_NE(block.find("SERVICE_EXIT_CODE  : 3  (0x3)"), std::string::npos) << block;
  EXPECT_EQ(scm.service("VaroAgent")->recovery_restarts, 0);  // no actions configured
}

}  // namespace
}  // namespace varo::testing
