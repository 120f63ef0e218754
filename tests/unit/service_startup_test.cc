/*
 * Tests for the agent's install-time service steps: registration, start, and the startup check
 * that waits for the service to run and returns its PID. They run on a FakeWindows with a FakeScm
 * and a RecordingSink for progress, and registration must succeed before start is tried. Each step
 * prints its line to fw.out only on success, and a failed check prints its error after a fixed
 * prefix.
 */
#include "install/service/service_startup.h"

#include <gtest/gtest.h>

#include "core/locations.h"
#include "fake_scm.h"
#include "fake_windows.h"
#include "recording_sink.h"

namespace varo {
namespace {

using namespace std::chrono_literals;
using testing::FakeScm;
using testing::FakeService;
using testing::FakeWindows;
using testing::RecordingSink;

class ServiceStartupTest : public ::testing::Test {
 protected:
  FakeWindows fw;
  // scm and sys are built from fw, so fw must be declared first; members initialise in declaration
  // order.
  FakeScm scm{fw};
  System sys = fw.system();
  RecordingSink sys_progress{sys};
  // Every test's agent file holds "new build", the key under which scm.builds supplies that
  // build's service script.
  void SetUp() override { fw.put_file(where::kAgentExe, "new build"); }
};

TEST_F(ServiceStartupTest, FirstInstallRegistersStartsAndReportsThePid) {
  ASSERT_TRUE(register_agent_service(sys, sys_progress, where::kAgentExe) && start_agent_service(sys, sys_progress));
  auto running = check_startup(sys, sys_progress);
  ASSERT_TRUE(running) << running.error().one_line();
  // The outer check is the Result, the inner one is that a PID came back.
  ASSERT_TRUE(*running);
  const FakeService* s = scm.service("VaroAgent");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->display_name, "Varo Agent Service");
  EXPECT_EQ(FakeScm::program_of(s->bin_path), where::kAgentExe);
  EXPECT_EQ(**running, s->pid);
  EXPECT_EQ(fw.out, "Registered service 'VaroAgent'\nStarted service 'VaroAgent'\n"
                    "Service 'VaroAgent' is running as PID " + std::to_string(s->pid) + ".\n");
}

TEST_F(ServiceStartupTest, StartPendingWithPidCountsAsRunning) {
  scm.builds["new build"].service.start = testing::ServiceScript::Start::Hang;
  ASSERT_TRUE(register_agent_service(sys, sys_progress, where::kAgentExe) && start_agent_service(sys, sys_progress));
  auto running = check_startup(sys, sys_progress);
  ASSERT_TRUE(running && *running);
  EXPECT_TRUE(fw.out.ends_with("Service 'VaroAgent' is running as PID " + std::to_string(**running) + ".\n"));
}

TEST_F(ServiceStartupTest, NeverStartingBuildReportsTheWaitsText) {
  auto& script = scm.builds["new build"].service;
  script.start = testing::ServiceScript::Start::Hang;
  script.pending_has_pid = false;
  ASSERT_TRUE(register_agent_service(sys, sys_progress, where::kAgentExe) && start_agent_service(sys, sys_progress));
  // Clearing output leaves only the check's own failure line to compare.
  fw.out.clear();
  auto running = check_startup(sys, sys_progress);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().one_line(),
            "service 'VaroAgent' did not reach RUNNING within 15 s (last status: Some(\"START_PENDING\"), pid: None)");
  EXPECT_EQ(fw.out, "Startup verification failed: " + running.error().one_line() + "\n");
}

TEST_F(ServiceStartupTest, RegisterOrStartFailureStopsWithoutTheirLine) {
  for (const char* verb : {"create", "start"}) {
    SCOPED_TRACE(verb);
    // A fresh fake per verb, so one round's denial and registered service cannot leak into the
    // next.
    FakeWindows local;
    FakeScm local_scm(local);
    System s = local.system();
    RecordingSink s_progress{s};
    local.put_file(where::kAgentExe, "new build");
    local_scm.denied_verbs.insert(verb);
    // Registration fails only on "create"; the start is tried only after a registration.
    Status started = register_agent_service(s, s_progress, where::kAgentExe);
    EXPECT_EQ(started.has_value(), std::string(verb) != "create");
    if (started) started = start_agent_service(s, s_progress);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().one_line().find("Access is denied") != std::string::npos)
        << started.error().one_line();
    // A refused create prints nothing, and a refused start leaves only the registration line.
    EXPECT_EQ(local.out, std::string(verb) == "create" ? "" : "Registered service 'VaroAgent'\n");
  }
}

}  // namespace
}  // namespace varo
