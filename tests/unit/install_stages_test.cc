// The stage reports a front end sees: each stage started once and finished once, in order, and
// a failure or a rollback marked on the stage where it happened.
#include <gtest/gtest.h>

#include "install_machine.h"

namespace varo::testing {
namespace {

// One table row: a label for the failure trace, a setup step applied to the machine before the
// run, and the exact list of stage reports that run must produce.
struct StageCase {
  std::string name;
  std::function<void(InstallMachine&)> arrange;
  std::vector<std::string> events;
};

// Each case compares the whole list of stage reports, so a stage that is missing, repeated or out
// of order fails the case, and so does any stage reported after the run stopped.
TEST(InstallStages, EachRunReportsItsStagesInOrder) {
  const std::vector<std::string> up_to_enrollment = {
      "Elevation started",   "Elevation ok",     "Preparation started", "Preparation ok",
      "Cleanup started",     "Cleanup ok",       "Download started",    "Download ok",
      "ServiceStop started", "ServiceStop ok",   "Placement started",   "Placement ok",
      "Configuration started", "Configuration ok", "Enrollment started",  "Enrollment ok"};
  // Builds the expected list for a run that gets through enrollment: the sixteen shared lines,
  // then the case's own tail; cases that stop earlier spell out their whole list instead.
  auto then = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = up_to_enrollment;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const std::vector<StageCase> cases = {
      {"successful update", [](InstallMachine&) {},
       then({"ServiceStart started", "ServiceStart ok", "StartupCheck started", "StartupCheck ok",
             "Registration started", "Registration ok"})},
      {"download refused", [](InstallMachine& m) { m.fw.http_routes.erase(m.build_url()); },
       {"Elevation started", "Elevation ok", "Preparation started", "Preparation ok", "Cleanup started",
        "Cleanup ok", "Download started", "Download failed"}},
      {"enrollment fails",
       [](InstallMachine& m) { m.new_build().enroll = {3, "", "error: key expired\n", true}; },
       {"Elevation started", "Elevation ok", "Preparation started", "Preparation ok", "Cleanup started",
        "Cleanup ok", "Download started", "Download ok", "ServiceStop started", "ServiceStop ok",
        "Placement started", "Placement ok", "Configuration started", "Configuration ok",
        "Enrollment started", "Enrollment failed", "Rollback started", "Rollback ok"}},
      {"new build stops again and is rolled back from the backup",
       [](InstallMachine& m) {
         // The start request is not refused here, so ServiceStart is reported ok and the failure
         // shows only at StartupCheck, followed by a rollback that succeeds.
         m.new_build().service.start = ServiceScript::Start::Hang;
         m.new_build().service.pending_has_pid = false;
       },
       then({"ServiceStart started", "ServiceStart ok", "StartupCheck started", "StartupCheck failed",
             "Rollback started", "Rollback ok"})},
      {"service manager cannot start the new build and nothing can be restored",
       [](InstallMachine& m) {
         // The start is refused with error 1053 and renaming the backup is denied, so the list has
         // no StartupCheck: ServiceStart fails, and the rollback that follows fails too.
         m.new_build().service.start = ServiceScript::Start::Fail;
         m.new_build().service.start_error = 1053;
         m.fw.fault(where::kAgentBackup).rename_denied = true;
       },
       then({"ServiceStart started", "ServiceStart failed", "Rollback started", "Rollback failed"})},
      {"unelevated run hands over", [](InstallMachine& m) { m.fw.elevated = false; },
       {"Elevation started", "Elevation ok"}},
  };
  // Each case gets a fresh machine, so one case's setup cannot leak into the next.
  for (const StageCase& c : cases) {
    SCOPED_TRACE(c.name);
    InstallMachine m;
    // older_agent runs before arrange in every case, so each run is an update over an existing
    // agent and arrange only changes that baseline.
    m.older_agent();
    c.arrange(m);
    (void)m.run();
    EXPECT_EQ(m.progress.events, c.events);
    // A line the run printed without ending its text is collected here, and there must be none.
    EXPECT_EQ(m.progress.unterminated_lines, std::vector<std::string>{}) << "every line ends its text";
  }
}

}  // namespace
}  // namespace varo::testing
