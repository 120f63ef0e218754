#include "install/transaction/rollback.h"
#include "install/transaction/undo_walk.h"

#include <gtest/gtest.h>

#include <functional>

#include "install_machine.h"

namespace varo::testing {
namespace {

using State = FakeService::State;

constexpr const char* kWhy = "service 'VaroAgent' did not reach RUNNING within 15 s (last status: Some(\"STOPPED\"), pid: None)";

// The moment of a rollback: the new build is in place and its service has stopped again. With
// a backup, an update of a stopped service; without one, a first install, whose service the
// run registered.
struct RollbackMachine : InstallMachine {
  explicit RollbackMachine(bool with_backup) {
    fw.put_file(where::kAgentExe, kNewBuild);
    if (with_backup) {
      fw.put_file(where::kAgentBackup, kOldBuild);
      journal = {journaled::recovery_cleared(), journaled::backed_up(), journaled::placed(),
                 journaled::registered(false), journaled::started()};
    } else {
      journal = {journaled::placed(), journaled::registered(true), journaled::started()};
    }
    scm.add_service(where::kServiceName, kServiceBin, false, where::kServiceDisplayName);
  }
  // What the run journaled before its new build failed to start.
  std::vector<JournalEntry> journal;

  InstallOutcome roll_back() { return fail_run(journal, kWhy); }
};

std::string text_of(const InstallOutcome& o) {
  if (auto* r = o.if_rolled_back()) return "RolledBack: " + r->message;
  if (auto* f = o.if_failed()) return "Failed: " + f->error.one_line();
  return "Installed";
}

TEST(Rollback, FromTheBackupParksTheFailedBuildAndStartsThePreviousOne) {
  RollbackMachine m(/*with_backup=*/true);
  m.fw.put_file(where::kAgentParked, "left by an earlier run");

  InstallOutcome outcome = m.roll_back();

  EXPECT_EQ(text_of(outcome), std::string("RolledBack: ") + kWhy + "; rolled back to previous build");
  FakeService* s = m.scm.service(where::kServiceName);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, State::Running);
  EXPECT_EQ(m.fw.out,
            "No running varo-agent.exe processes found to kill.\n"  // the sweep after the stop
            "Moved failed binary to C:\\Program Files\\Varo\\varo-agent.exe.new\n"
            "Restored previous build to C:\\Program Files\\Varo\\varo-agent.exe\n"
            "Started previous build of the service.\n"
            "Previous build is running as PID " + std::to_string(s->pid) + ".\n"
            "Rolled back to previous build; please send agent.log to support.\n");
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
  EXPECT_EQ(m.fw.file(where::kAgentParked), InstallMachine::kNewBuild);
  EXPECT_FALSE(m.fw.has_file(where::kAgentBackup));
  EXPECT_TRUE(m.fw.http_requests.empty());
}

// An antivirus that quarantines the new build when the service starts it is a common reason
// the build does not start: the rollback finds nothing to park and puts the backup in place.
TEST(Rollback, ATargetThatVanishedIsNotParked) {
  RollbackMachine m(/*with_backup=*/true);
  m.fw.files.erase(FakeWindows::key(where::kAgentExe));

  InstallOutcome outcome = m.roll_back();

  EXPECT_EQ(text_of(outcome), std::string("RolledBack: ") + kWhy + "; rolled back to previous build");
  EXPECT_EQ(m.fw.out.find("Moved failed binary"), std::string::npos) << m.fw.out;
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
  EXPECT_FALSE(m.fw.has_file(where::kAgentParked));
  EXPECT_FALSE(m.fw.has_file(where::kAgentBackup));
  EXPECT_EQ(m.service_state(), State::Running);
}

TEST(Rollback, StopsTheFailedServiceFirstAndWaitsForIt) {
  RollbackMachine m(true);
  m.scm.builds[InstallMachine::kNewBuild].service.stop_delay = std::chrono::seconds(3);
  // The failed build is still up when the rollback begins.
  m.scm.add_service(where::kServiceName, InstallMachine::kServiceBin, true);
  ASSERT_EQ(m.service_state(), State::Running);

  InstallOutcome outcome = m.roll_back();

  ASSERT_TRUE(outcome.if_rolled_back()) << text_of(outcome);
  // Polled every 500 ms until the stop completed, then started again from the old binary.
  EXPECT_GE(m.fw.sleeps.size(), 6u);
  EXPECT_EQ(m.scm.service(where::kServiceName)->stop_requests, 1);
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
}

struct ServerCase {
  std::string name;
  std::string server;
  std::function<void(RollbackMachine&)> arrange;
  std::string result;           // text_of(outcome)
  std::vector<std::string> out;  // the lines printed, each without its line feed
  bool restored;
};

TEST(Rollback, WithoutBackupUsesTheServersPreviousBuildOnlyWhenItCanBeTrusted) {
  const std::string https = "https://portal.example.test";
  const std::string http = "http://127.0.0.1:8080";
  const std::string path = "/static/downloads/varo-agent/windows/previous/varo-agent.exe";
  const std::string sums = "/static/downloads/varo-agent/windows/previous/version.json";
  const std::string restored_lines[] = {
      R"(Moved failed binary to C:\Program Files\Varo\varo-agent.exe.new)",
      R"(Restored previous build to C:\Program Files\Varo\varo-agent.exe)",
      "Started previous build of the service.",
  };
  const std::string none = std::string("Failed: ") + kWhy + "; no previous build available to roll back to";
  const std::string no_server_build = "No previous build available on the server to roll back to.";
  const std::vector<ServerCase> cases = {
      {"https, no digest published", https,
       [](RollbackMachine& m) { m.serve_previous(InstallMachine::kPreviousBuild, false); },
       std::string("RolledBack: ") + kWhy + "; rolled back to previous build",
       {"Downloaded previous build from " + https + path}, true},
      {"plain http, matching digest", http,
       [](RollbackMachine& m) { m.serve_previous(InstallMachine::kPreviousBuild, true); },
       std::string("RolledBack: ") + kWhy + "; rolled back to previous build",
       {"Verified SHA-256 of previous build against " + http + sums + ": " + sha256_hex(InstallMachine::kPreviousBuild),
        "Downloaded previous build from " + http + path},
       true},
      {"plain http, no digest", http,
       [](RollbackMachine& m) { m.serve_previous(InstallMachine::kPreviousBuild, false); },
       none,
       {"Previous build at " + http + path + " came over plain HTTP and " + http + sums +
            " publishes no SHA-256 for it; not using it.",
        no_server_build},
       false},
      {"https, digest does not match", https,
       [&](RollbackMachine& m) {
         m.serve_previous(InstallMachine::kPreviousBuild, false);
         m.fw.serve(https + sums, 200, "{\"sha256\":\"" + std::string(64, '0') + "\"}");
       },
       none,
       {"Previous build at " + https + path + " does not match the SHA-256 published at " + https + sums +
            " (expected " + std::string(64, '0') + ", got " + sha256_hex(InstallMachine::kPreviousBuild) +
            "); not using it.",
        no_server_build},
       false},
      {"404", https, [](RollbackMachine&) {}, none,
       {"No previous build at " + https + path + " (HTTP 404 Not Found); cannot roll back further.", no_server_build},
       false},
      {"status without a standard phrase", https,
       [&](RollbackMachine& m) { m.fw.serve(https + path, 499, std::string(5000, 'x'), "Client Closed"); },
       none,
       {"No previous build at " + https + path + " (HTTP 499 <unknown status code>); cannot roll back further.",
        no_server_build},
       false},
      {"any 2xx status is a build", https,
       [&](RollbackMachine& m) { m.fw.serve(https + path, 203, std::string(5000, 'x'), "Non-Authoritative"); },
       std::string("RolledBack: ") + kWhy + "; rolled back to previous build",
       {"Downloaded previous build from " + https + path}, true},
      {"301 is no build either", https,
       [&](RollbackMachine& m) { m.fw.serve(https + path, 301, "", "Moved Permanently"); },
       none,
       {"No previous build at " + https + path + " (HTTP 301 Moved Permanently); cannot roll back further.",
        no_server_build},
       false},
      {"unreachable", https,
       [&](RollbackMachine& m) {
         m.fw.fail_http(https + path, {HttpFailure::Stage::Send, "error sending request for url (" + https + path + ")",
                                      "connection refused"});
       },
       none,
       {"Could not reach " + https + path + " for rollback: error sending request for url (" + https + path +
            "): connection refused",
        no_server_build},
       false},
      {"too small", https,
       [&](RollbackMachine& m) { m.fw.serve(https + path, 200, std::string(1023, 'x'), "OK"); },
       none,
       {"Previous build at " + https + path + " looks too small (1023 bytes); skipping.", no_server_build},
       false},
      {"body cannot be read: only logged", https,
       [&](RollbackMachine& m) {
         m.fw.fail_http(https + path, {HttpFailure::Stage::Body, "error decoding response body", "timed out"});
       },
       none, {}, false},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    RollbackMachine m(/*with_backup=*/false);
    m.use_server(c.server);
    c.arrange(m);

    InstallOutcome outcome = m.roll_back();

    EXPECT_EQ(text_of(outcome), c.result);
    std::vector<std::string> expected = {"No running varo-agent.exe processes found to kill."};
    expected.insert(expected.end(), c.out.begin(), c.out.end());
    if (c.restored) {
      expected.insert(expected.end(), std::begin(restored_lines), std::end(restored_lines));
      FakeService* s = m.scm.service(where::kServiceName);
      expected.push_back("Previous build is running as PID " + std::to_string(s->pid) + ".");
      expected.push_back("Rolled back to previous build; please send agent.log to support.");
      EXPECT_EQ(m.fw.file(where::kAgentExe), m.fw.http_routes[m.previous_url()].response->body);
      EXPECT_EQ(m.fw.file(where::kAgentParked), InstallMachine::kNewBuild);
      EXPECT_FALSE(m.fw.has_file(where::kAgentBackup));
    } else {
      // Without a previous build the first install is undone: the build it placed goes, and its
      // service stays registered and stopped.
      expected.push_back(R"(Removed the undone build from C:\Program Files\Varo\varo-agent.exe)");
      EXPECT_FALSE(m.fw.has_file(where::kAgentExe));
      EXPECT_EQ(m.service_state(), State::Stopped);
    }
    EXPECT_EQ(lines_of(m.fw.out), expected);
    EXPECT_TRUE(m.staged_files().empty());
  }
}

TEST(Rollback, DownloadErrorsBecomeAWarningAndNoPreviousBuild) {
  RollbackMachine m(false);
  m.capture_log();
  m.fw.fail_http(m.previous_url(), {HttpFailure::Stage::Build, "builder error", "bad proxy"});
  InstallOutcome outcome = m.roll_back();
  EXPECT_EQ(text_of(outcome), std::string("Failed: ") + kWhy + "; no previous build available to roll back to");
  EXPECT_NE(m.installer_log().find(" WARN failed to download previous build for rollback error=building HTTP client\n"),
            std::string::npos)
      << m.installer_log();
}

struct BrokenCase {
  std::string name;
  bool with_backup;
  std::function<void(RollbackMachine&)> arrange;
  std::string error;  // what follows "; rollback also failed: "
};

TEST(Rollback, FailuresOfTheRollbackItselfAreReportedAfterTheReason) {
  const std::vector<BrokenCase> cases = {
      {"state query fails while waiting", true,
       [](RollbackMachine& m) { m.scm.denied_verbs.insert("query"); },
       "querying the agent service: sc.exe query failed: " +
           FakeScm::sc_failure("EnumQueryServicesStatus:OpenService", 5)},
      {"failed build cannot be parked", true,
       [](RollbackMachine& m) { m.fw.fault(where::kAgentParked).rename_denied = true; },
       R"(moving failed binary to C:\Program Files\Varo\varo-agent.exe.new: Access is denied. (os error 5))"},
      {"backup cannot be renamed into place", true,
       [](RollbackMachine& m) { m.fw.fault(where::kAgentBackup).rename_denied = true; },
       R"(putting C:\Program Files\Varo\varo-agent.exe.old back over C:\Program Files\Varo\varo-agent.exe: Access is denied. (os error 5))"},
      {"previous build cannot be started", true,
       [](RollbackMachine& m) { m.scm.denied_verbs.insert("start"); },
       "starting previous build: sc.exe start failed: " + FakeScm::sc_failure("OpenService", 5)},
      {"downloaded previous build cannot be staged as the backup", false,
       [](RollbackMachine& m) {
         m.serve_previous(InstallMachine::kPreviousBuild, true);
         m.fw.fault(where::kAgentBackup).rename_denied = true;
       },
       "staging downloaded previous build as backup: Access is denied. (os error 5)"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    RollbackMachine m(c.with_backup);
    c.arrange(m);
    InstallOutcome outcome = m.roll_back();
    EXPECT_EQ(text_of(outcome), std::string("Failed: ") + kWhy + "; rollback also failed: " + c.error);
    EXPECT_TRUE(m.staged_files().empty());
  }
}

// The previous build streams like the new one: a body cut short or over the limit is no
// previous build and leaves nothing in the staging folder; a staged one goes to the backup's
// place through the handle it was checked through, over whatever lies there.
TEST(Rollback, PreviousBuildStreamsIntoStagingAndIsCheckedWherePlaced) {
  struct Case {
    const char* name;
    std::function<void(RollbackMachine&)> arrange;
    std::string result;  // after the reason
  } cases[] = {
      {"cut short", [](RollbackMachine& m) { m.fw.http_routes[m.previous_url()].announced = 1 << 20; },
       "; no previous build available to roll back to"},
      {"over 1 GiB", [](RollbackMachine& m) { m.fw.http_routes[m.previous_url()].announced = (uint64_t{1} << 30) + 1; },
       "; no previous build available to roll back to"},
      {"in small pieces", [](RollbackMachine& m) { m.fw.http_routes[m.previous_url()].piece_size = 100; },
       "; rolled back to previous build"},
      {"a file planted at the backup's name", [](RollbackMachine& m) { m.fw.put_file(where::kAgentBackup, "planted"); },
       "; rolled back to previous build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RollbackMachine m(/*with_backup=*/false);
    m.serve_previous(InstallMachine::kPreviousBuild, true);
    c.arrange(m);

    InstallOutcome outcome = m.roll_back();

    const bool restored = outcome.if_rolled_back() != nullptr;
    EXPECT_EQ(text_of(outcome), std::string(restored ? "RolledBack: " : "Failed: ") + kWhy + c.result);
    // A first install without a previous build to go back to is undone: its build goes.
    EXPECT_EQ(m.fw.file(where::kAgentExe),
              restored ? std::optional<std::string>(InstallMachine::kPreviousBuild) : std::nullopt);
    EXPECT_TRUE(m.staged_files().empty());
    EXPECT_FALSE(m.fw.has_file(where::kAgentBackup)) << "nothing is left at the backup's place";
  }
}

TEST(Rollback, MissingTargetIsNotParkedAndAPreviousBuildThatStaysDownIsOnlyAWarning) {
  RollbackMachine m(true);
  m.fw.files.erase(FakeWindows::key(where::kAgentExe));
  m.scm.builds[InstallMachine::kOldBuild].service.start = ServiceScript::Start::Hang;
  m.scm.builds[InstallMachine::kOldBuild].service.pending_has_pid = false;

  InstallOutcome outcome = m.roll_back();

  EXPECT_EQ(text_of(outcome), std::string("RolledBack: ") + kWhy + "; rolled back to previous build");
  EXPECT_EQ(m.fw.out,
            "No running varo-agent.exe processes found to kill.\n"
            "Restored previous build to C:\\Program Files\\Varo\\varo-agent.exe\n"
            "Started previous build of the service.\n"
            "Warning: previous build did not come back up either: service 'VaroAgent' did not reach "
            "RUNNING within 15 s (last status: Some(\"START_PENDING\"), pid: None)\n"
            "Rolled back to previous build; please send agent.log to support.\n");
  EXPECT_FALSE(m.fw.has_file(where::kAgentParked));
}

}  // namespace
}  // namespace varo::testing
