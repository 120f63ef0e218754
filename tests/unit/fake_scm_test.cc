// The fake service manager is what every stage's tests stand on: its services must move
// through their states on the virtual clock as scripted.
#include "fake_scm.h"

#include <gtest/gtest.h>

#include "core/locations.h"

namespace varo::testing {
namespace {

using namespace std::chrono_literals;
using State = FakeService::State;

TEST(FakeScm, ScriptedServicesMoveOnTheVirtualClock) {
  using Start = ServiceScript::Start;
  using Stop = ServiceScript::Stop;
  struct Step {
    std::chrono::milliseconds at;
    std::optional<State> state;
    bool process;
  };
  struct Case {
    const char* name;
    ServiceScript script;
    bool stop_at_2s;
    std::vector<Step> steps;
  };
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
    FakeWindows fw;
    FakeScm scm(fw);
    fw.put_file(where::kAgentExe, "build");
    scm.builds["build"].service = c.script;
    scm.add_service("VaroAgent", R"("C:\Program Files\Varo\varo-agent.exe" service)");
    auto start = fw.now;
    ASSERT_EQ(fw.run_command("sc.exe", {"start", "VaroAgent"}, 0)->exit_code, 0u);
    uint32_t pid = scm.service("VaroAgent")->pid;
    EXPECT_TRUE(scm.alive(pid));
    for (const Step& step : c.steps) {
      if (c.stop_at_2s && fw.now - start < 2s && step.at >= 2000ms) {
        fw.advance(start + 2s - fw.now);
        ASSERT_EQ(fw.run_command("sc.exe", {"stop", "VaroAgent"}, 0)->exit_code, 0u);
      }
      fw.advance(start + step.at - fw.now);
      EXPECT_EQ(scm.state("VaroAgent"), step.state) << step.at.count() << " ms";
      EXPECT_EQ(scm.alive(pid), step.process) << step.at.count() << " ms";
    }
  }
}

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
  fw.put_file(where::kAgentExe, "good build");
  EXPECT_EQ(fw.run_command("sc.exe", {"start", "VaroAgent"}, 0)->exit_code, 0u);
  EXPECT_EQ(scm.state("VaroAgent"), State::Running);
}

TEST(FakeScm, KillingTheWorkerStopsTheServiceAndTheEnrollScriptAnswers) {
  FakeWindows fw;
  FakeScm scm(fw);
  fw.put_file(where::kAgentExe, "build");
  scm.builds["build"].enroll = EnrollScript{3, "out", "err", false};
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
  scm.builds["build"].enroll = EnrollScript{};
  (void)fw.run_command(where::kAgentExe, {"enroll", "--server", "https://p", "--code", "k", "--support-mode", "ad_hoc"}, 0);
  EXPECT_EQ(fw.file(where::kAgentToml), "server_url = \"https://p\"\nsupport_mode = \"ad_hoc\"\n");
  EXPECT_EQ(scm.enrolls.size(), 2u);
}

}  // namespace
}  // namespace varo::testing
