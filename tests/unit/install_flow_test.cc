#include "install/install_flow.h"

#include <gtest/gtest.h>

#include <functional>

#include "install/support_session/banner_registration.h"
#include "install/download/portal.h"
#include "install/uninstall/uninstall_entry.h"
#include "install_machine.h"
#include "startup/payload.h"

namespace varo::testing {
namespace {

using namespace std::chrono_literals;
using State = FakeService::State;

std::string outcome_kind(const InstallOutcome& o) {
  if (o.if_installed()) return "Installed";
  if (o.if_rolled_back()) return "RolledBack";
  return "Failed";
}
std::string outcome_text(const InstallOutcome& o) {
  if (auto* r = o.if_rolled_back()) return r->message;
  if (auto* f = o.if_failed()) return f->error.one_line();
  return "";
}

TEST(InstallFlow, UpdateOverRunningOlderAgentPrintsEveryStageInOrder) {
  InstallMachine m;
  FakeService& old_service = m.older_agent();
  const uint32_t old_pid = old_service.pid;

  InstallOutcome outcome = m.run();

  ASSERT_TRUE(outcome.if_installed()) << outcome_text(outcome);
  EXPECT_FALSE(m.scm.alive(old_pid));
  FakeService* service = m.scm.service(where::kServiceName);
  ASSERT_TRUE(service);
  ASSERT_EQ(outcome.if_installed()->pid, service->pid);
  // Named by process id and the system time of the download.
  ASSERT_EQ(m.fw.http_requests.size(), 2u);
  const std::string staged = std::string(where::kStagingDir) + "\\varo-agent-" + to_hex_lower(m.fw.pid) + "-" +
                             to_hex_lower(static_cast<uint64_t>(m.fw.http_requests.back().system_ns.value())) + ".exe";
  const std::vector<std::string> expected = {
      "Running as administrator.",
      "",
      "Cleaning up any leftover processes and files from a previous install/update...",
      // Nothing changes before the build is verified: the service still runs meanwhile.
      "Downloading varo-agent.exe from https://portal.example.test/static/downloads/varo-agent/windows/varo-agent.exe",
      "Verified SHA-256 against server version.json: " + sha256_hex(InstallMachine::kNewBuild),
      "Downloaded agent to " + staged,
      // One stop through the service manager before the one sweep: a worker ended by force would
      // be restarted by the recovery actions in the middle of the update.
      "Stopping service 'VaroAgent' (current state: RUNNING)...",
      "Service 'VaroAgent' is stopped.",
      "No running varo-agent.exe processes found to kill.",
      R"(Backed up existing C:\Program Files\Varo\varo-agent.exe to C:\Program Files\Varo\varo-agent.exe.old)",
      "Moved " + staged + R"( to C:\Program Files\Varo\varo-agent.exe on attempt 1)",
      R"(Installed agent to C:\Program Files\Varo\varo-agent.exe)",
      // The old enrollment goes only right before the new one.
      R"(Removed stale config at C:\ProgramData\Varo\agent.toml (re-enrolling with fresh key).)",
      "Enrolling this endpoint...",
      "Registered service 'VaroAgent'",
      "Started service 'VaroAgent'",
      "Service 'VaroAgent' is running as PID " + std::to_string(service->pid) + ".",
      R"(Removed backup C:\Program Files\Varo\varo-agent.exe.old)",
  };
  EXPECT_EQ(lines_of(m.fw.out), expected);
  EXPECT_TRUE(m.fw.out.ends_with("\n"));

  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kNewBuild);
  EXPECT_FALSE(m.fw.has_file(where::kAgentBackup));
  EXPECT_TRUE(m.staged_files().empty());
  EXPECT_EQ(service->state, State::Running);
  ASSERT_EQ(m.scm.enrolls.size(), 1u);
  EXPECT_EQ(m.scm.enrolls[0].args,
            (std::vector<std::string>{"enroll", "--server", m.settings.server_url, "--code",
                                      InstallMachine::kKey, "--support-mode", "persistent"}));
  // The persistent run clears an earlier support-banner registration, then lists the agent in
  // Installed apps through the registry API, without a tool.
  ASSERT_EQ(m.reg_calls.size(), 1u);
  EXPECT_EQ(m.reg_calls[0].args,
            (std::vector<std::string>{"delete", R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run)",
                                      "/v", "VaroAdHocSupport", "/f"}));
  EXPECT_EQ(m.reg_calls[0].flags, 0u);
  EXPECT_TRUE(m.fw.registry_key(kUninstallSubkey));
}

TEST(InstallFlow, OlderAgentThatIsStillRunningIsStoppedBeforeTheBinaryIsReplaced) {
  InstallMachine m;
  FakeService& old_service = m.older_agent();
  // The worker cannot be killed by the sweep, so the update has to stop the service.
  m.scm.processes[old_service.pid].protected_process = true;

  InstallOutcome outcome = m.run();

  ASSERT_TRUE(outcome.if_installed()) << outcome_text(outcome);
  EXPECT_NE(m.fw.out.find("Stopping service 'VaroAgent' (current state: RUNNING)...\n"
                          "Service 'VaroAgent' is stopped.\n"),
            std::string::npos)
      << m.fw.out;
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kNewBuild);
}

TEST(InstallFlow, FreshMachineInstallsWithoutBackupOrConfigLines) {
  InstallMachine m;
  InstallOutcome outcome = m.run();
  ASSERT_TRUE(outcome.if_installed()) << outcome_text(outcome);
  EXPECT_EQ(m.fw.out.find("Removed stale config"), std::string::npos);
  EXPECT_EQ(m.fw.out.find("Backed up existing"), std::string::npos);
  EXPECT_EQ(m.fw.out.find("Removed backup"), std::string::npos);
  EXPECT_NE(m.fw.out.find("Service 'VaroAgent' is not running.\n"), std::string::npos);
  EXPECT_NE(m.fw.out.find("No running varo-agent.exe processes found to kill.\n"), std::string::npos);
  FakeService* service = m.scm.service(where::kServiceName);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->bin_path, InstallMachine::kServiceBin);
  EXPECT_EQ(service->display_name, "Varo Agent Service");
  EXPECT_NE(m.fw.file(where::kAgentToml).value_or("").find("support_mode = \"persistent\""), std::string::npos);
  EXPECT_TRUE(m.staged_files().empty());
}

TEST(InstallFlow, UnelevatedRunOnlyAsksForElevationAndChangesNothing) {
  // A script's run waits for the copy; a window run leaves the run to the copy's window.
  for (bool non_interactive : {true, false}) {
    SCOPED_TRACE(non_interactive);
    InstallMachine m;
    m.fw.elevated = false;
    m.settings.non_interactive = non_interactive;
    m.settings.arguments = {"--site", "site-42", "--server", "https://portal.example.test"};
    EXPECT_TRUE(m.run().handed_over_to_elevated_copy());
    EXPECT_EQ(m.fw.out, "Requesting administrator privileges...\n");
    ASSERT_EQ(m.fw.elevated_launches.size(), 1u);
    EXPECT_EQ(m.fw.elevated_launches[0].exe, m.fw.exe_path);
    EXPECT_EQ(m.fw.elevated_launches[0].args, m.settings.arguments);
    EXPECT_EQ(m.fw.elevated_launches[0].waited, non_interactive);
    EXPECT_FALSE(m.fw.directories.count(FakeWindows::key(where::kInstallDir)));
    EXPECT_TRUE(m.fw.commands.empty());
    EXPECT_TRUE(m.fw.http_requests.empty());
  }
}

// What each failure returns and the machine it leaves. Every row starts from an older agent
// that runs as the service.
struct FailureCase {
  std::string name;
  std::function<void(InstallMachine&)> arrange;
  std::string kind;
  std::string text;  // the whole one-line message
  std::function<void(InstallMachine&)> check;
};

// The old agent's binary and its registration as they were, and no start of anything but the
// `starts` the run made to bring the old agent back.
void old_binary_and_registration_untouched(InstallMachine& m, int starts = 0) {
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
  EXPECT_FALSE(m.fw.has_file(where::kAgentBackup));
  FakeService* s = m.scm.service(where::kServiceName);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bin_path, InstallMachine::kServiceBin);
  EXPECT_EQ(s->start_requests, starts);
}

void old_agent_untouched(InstallMachine& m) {
  old_binary_and_registration_untouched(m);
  // Still running: nothing was stopped or killed.
  EXPECT_EQ(m.service_state(), State::Running);
  EXPECT_TRUE(m.scm.killed.empty());
}

// A failed download leaves the old agent's binary, registration and enrollment as they were,
// and its service running: nothing is stopped before the build is verified.
void old_agent_and_config_untouched(InstallMachine& m) {
  old_binary_and_registration_untouched(m, 0);
  EXPECT_EQ(m.service_state(), State::Running);
  EXPECT_TRUE(m.scm.killed.empty());
  EXPECT_NE(m.fw.out.find("Cleaning up any leftover"), std::string::npos);
  EXPECT_NE(m.fw.file(where::kAgentToml).value_or("").find("support_mode = \"persistent\""), std::string::npos);
  EXPECT_TRUE(m.staged_files().empty());
}

TEST(InstallFlow, EachFailureReturnsItsReasonAndLeavesTheMachineAsDocumented) {
  const std::string build_url = "https://portal.example.test/static/downloads/varo-agent/windows/varo-agent.exe";
  const std::string agent = R"(C:\Program Files\Varo\varo-agent.exe)";
  const std::vector<FailureCase> cases = {
      {"elevation declined",
       [](InstallMachine& m) { m.fw.elevated = false; m.fw.elevated_run.launch_error = 1223; },
       "Failed",
       "the user declined the UAC prompt or it was blocked by group policy. Right-click the "
       "installer and choose 'Run as administrator'.",
       [](InstallMachine& m) {
         EXPECT_EQ(m.fw.out, "Requesting administrator privileges...\n");
         EXPECT_TRUE(m.fw.commands.empty());
         EXPECT_TRUE(m.fw.has_file(where::kAgentToml));
       }},
      {"install directory cannot be created",
       [](InstallMachine& m) {
         m.fw.files.clear();
         m.fw.put_file(where::kInstallDir, "a file in the way");
       },
       "Failed",
       R"(creating C:\Program Files\Varo: Cannot create a file when that file already exists. (os error 183))",
       [](InstallMachine& m) { EXPECT_TRUE(m.fw.http_requests.empty()); }},
      {"ad-hoc run over a persistent agent",
       [](InstallMachine& m) { m.settings.support_mode = SupportMode::AdHoc; },
       "Failed",
       R"(this device already has a persistent Varo agent installed (config: C:\ProgramData\Varo\agent.toml). Refusing to run the one-time support installer here so it doesn't overwrite, downgrade, or uninstall the persistent agent. To replace the persistent agent intentionally, remove it from the Varo portal first.)",
       [](InstallMachine& m) {
         old_agent_untouched(m);
         EXPECT_TRUE(m.fw.has_file(where::kAgentToml));
         EXPECT_TRUE(m.fw.http_requests.empty());
         EXPECT_EQ(m.fw.out.find("Cleaning up"), std::string::npos);
         EXPECT_TRUE(m.scm.killed.empty());
       }},
      {"ad-hoc guard cannot query the service",
       [](InstallMachine& m) {
         m.settings.support_mode = SupportMode::AdHoc;
         m.fw.files.erase(FakeWindows::key(where::kAgentToml));
         m.scm.denied_verbs.insert("query");
       },
       "Failed",
       "sc.exe query failed: " + FakeScm::sc_failure("EnumQueryServicesStatus:OpenService", 5),
       [](InstallMachine& m) { old_agent_untouched(m); EXPECT_TRUE(m.fw.http_requests.empty()); }},
      {"stale configuration cannot be removed",
       [](InstallMachine& m) { m.fw.fault(where::kAgentToml).delete_denied = true; },
       // The new build never ran: the run failed, it was not rolled back from.
       "Failed",
       R"(removing stale config C:\ProgramData\Varo\agent.toml: Access is denied. (os error 5))",
       [](InstallMachine& m) {
         // Set aside only right before the enrollment: the new build was in place by then.
         EXPECT_NE(m.fw.out.find("The previous agent build runs again.\n"), std::string::npos) << m.fw.out;
         EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
         EXPECT_TRUE(m.fw.has_file(where::kAgentToml));
         EXPECT_EQ(m.service_state(), State::Running);
         EXPECT_TRUE(m.staged_files().empty());
       }},
      {"build answers 404",
       [](InstallMachine& m) { m.fw.http_routes.erase(m.build_url()); },
       "Failed",
       "downloading " + build_url + ": HTTP status client error (404 Not Found) for url (" + build_url + ")",
       old_agent_and_config_untouched},
      {"checksum mismatch",
       [](InstallMachine& m) {
         m.fw.serve(version_json_url(m.settings.server_url), 200, "{\"sha256\":\"" + std::string(64, 'a') + "\"}");
       },
       "Failed",
       "SHA-256 mismatch for varo-agent.exe: expected " + std::string(64, 'a') + ", got " +
           sha256_hex(InstallMachine::kNewBuild) + ". Aborting before any install action.",
       old_agent_and_config_untouched},
      {"service cannot be stopped",
       [](InstallMachine& m) {
         m.scm.cim_broken = true;
         m.scm.processes[m.scm.service(where::kServiceName)->pid].protected_process = true;
         m.scm.denied_verbs.insert("stop");
       },
       "Failed",
       "sc.exe stop failed: " + FakeScm::sc_failure("OpenService", 5),
       [](InstallMachine& m) {
         EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
         EXPECT_TRUE(m.staged_files().empty());
       }},
      {"binary cannot be placed",
       [](InstallMachine& m) {
         m.fw.fault(where::kAgentExe).copy_denied = true;
         m.fw.fault(where::kAgentExe).rename_denied = true;
       },
       "Failed", "",  // the combined message belongs to placement; the prefix is checked below
       [](InstallMachine& m) {
         EXPECT_TRUE(m.staged_files().empty());
         // The old binary never left its name; its configuration was never touched, and it
         // runs again.
         EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
         EXPECT_TRUE(m.fw.has_file(where::kAgentToml));
         EXPECT_EQ(m.service_state(), State::Running);
       }},
      {"enrollment exits 3",
       [](InstallMachine& m) {
         m.new_build().enroll = {3, "enrolling...\r\n", "error: enrollment key rejected\r\n", true};
       },
       "RolledBack",
       "varo-agent enroll exited with code 3\nenrolling...\r\n\nerror: enrollment key rejected\r\n"
       "; rolled back to previous build",
       [](InstallMachine& m) {
         // A rejected key must not take an enrolled device offline: the old build and its
         // configuration are back and running.
         EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
         EXPECT_EQ(m.fw.file(where::kAgentParked), InstallMachine::kNewBuild);
         EXPECT_NE(m.fw.file(where::kAgentToml).value_or("").find("support_mode = \"persistent\""), std::string::npos);
         EXPECT_EQ(m.service_state(), State::Running);
         EXPECT_TRUE(m.staged_files().empty());
       }},
      {"service cannot be registered",
       [](InstallMachine& m) { m.scm.denied_verbs.insert("config"); },
       "RolledBack",
       "sc.exe config failed: " + FakeScm::sc_failure("OpenService", 5) + "; rolled back to previous build",
       [](InstallMachine& m) {
         // The previous build runs again under the registration it had.
         EXPECT_EQ(m.fw.out.find("Startup verification failed"), std::string::npos);
         EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
         EXPECT_EQ(m.service_state(), State::Running);
         EXPECT_TRUE(m.staged_files().empty());
       }},
      {"service manager cannot start the new build",
       [](InstallMachine& m) {
         m.new_build().service.start = ServiceScript::Start::Fail;
         m.new_build().service.start_error = 1053;
       },
       "RolledBack",
       "sc.exe start failed: " + FakeScm::sc_failure("StartService", 1053) + "; rolled back to previous build",
       [](InstallMachine& m) {
         EXPECT_NE(m.fw.out.find("Registered service 'VaroAgent'\nStartup verification failed: sc.exe start failed: "),
                   std::string::npos)
             << m.fw.out;
         EXPECT_EQ(m.fw.out.find("Started service 'VaroAgent'"), std::string::npos);
         EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
         EXPECT_EQ(m.fw.file(where::kAgentParked), InstallMachine::kNewBuild);
         EXPECT_EQ(m.service_state(), State::Running);
         EXPECT_TRUE(m.staged_files().empty());
       }},
      {"new build never reaches RUNNING",
       [](InstallMachine& m) {
         m.new_build().service.start = ServiceScript::Start::Hang;
         m.new_build().service.pending_has_pid = false;
       },
       "RolledBack",
       "service 'VaroAgent' did not reach RUNNING within 15 s (last status: Some(\"START_PENDING\"), "
       "pid: None); rolled back to previous build",
       [](InstallMachine& m) {
         EXPECT_NE(m.fw.out.find("Startup verification failed: service 'VaroAgent' did not reach RUNNING"),
                   std::string::npos);
         EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
         EXPECT_EQ(m.fw.file(where::kAgentParked), InstallMachine::kNewBuild);
         EXPECT_TRUE(m.staged_files().empty());
       }},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    InstallMachine m;
    m.older_agent();
    c.arrange(m);
    InstallOutcome outcome = m.run();
    EXPECT_EQ(outcome_kind(outcome), c.kind) << outcome_text(outcome);
    if (!c.text.empty()) {
      EXPECT_EQ(outcome_text(outcome), c.text);
    }
    c.check(m);
  }
}

TEST(InstallFlow, PersistentRunRemovesAnEarlierSupportBannerAndIgnoresWhatIsMissing) {
  for (bool banner_copy : {true, false}) {
    SCOPED_TRACE(banner_copy ? "copy present" : "nothing to remove");
    InstallMachine m;
    if (banner_copy) m.fw.put_file(where::kSupportExe, "installer copy");
    InstallOutcome outcome = m.run();
    ASSERT_TRUE(outcome.if_installed()) << outcome_text(outcome);
    EXPECT_FALSE(m.fw.has_file(where::kSupportExe));
    // reg.exe answered that the value does not exist; the run still succeeds.
    ASSERT_EQ(m.reg_calls.size(), 1u);
    EXPECT_EQ(m.reg_calls[0].args[0], "delete");
    EXPECT_TRUE(m.fw.registry_key(kUninstallSubkey));
  }
}

// The support copy starts at every logon from a folder every user can read: it is the
// installer as built, never the stamped file with the site's enrollment key.
TEST(InstallFlow, AdHocRunRegistersTheBannerCopyWithoutTheKey) {
  InstallMachine m;
  m.settings.support_mode = SupportMode::AdHoc;
  const std::string program = std::string(2000, 'X') + "installer as built";
  m.fw.own_image = program + encode_footer(std::string(R"({"server_url":"https://p","site_id":"",)") +
                                           R"("enrollment_key":")" + InstallMachine::kKey +
                                           R"(","support_mode":"ad_hoc"})");
  // Someone renamed the running file away and put theirs at its name: the copies are still
  // made of the program that runs.
  m.fw.put_file(m.fw.exe_path, "another program put at the installer's name");
  m.fw.command_handlers.insert(m.fw.command_handlers.begin(),
                               [&m](const RecordedCommand& cmd) -> std::optional<Result<CommandOutput>> {
                                 if (cmd.program != "reg.exe") return std::nullopt;
                                 m.reg_calls.push_back(cmd);
                                 return Result<CommandOutput>(CommandOutput{0, "The operation completed successfully.\r\n", ""});
                               });
  InstallOutcome outcome = m.run();
  ASSERT_TRUE(outcome.if_installed()) << outcome_text(outcome);
  std::string copy = m.fw.file(where::kSupportExe).value_or("");
  EXPECT_EQ(copy, program);
  EXPECT_EQ(copy.find(InstallMachine::kKey), std::string::npos);
  // The Run value through reg.exe; the Installed apps entry through the registry API.
  ASSERT_EQ(m.reg_calls.size(), 1u);
  EXPECT_EQ(m.reg_calls[0].args, run_value_add_args());
  EXPECT_EQ(m.reg_calls[0].flags, 0u);
  EXPECT_TRUE(m.fw.registry_key(kUninstallSubkey));
  EXPECT_EQ(m.fw.file(kUninstallerExe), program) << "the uninstaller carries no key either";
  EXPECT_NE(m.fw.file(where::kAgentToml).value_or("").find("support_mode = \"ad_hoc\""), std::string::npos);
}

TEST(InstallFlow, AdHocRunFailsWhenTheLogonRegistrationFailsThoughTheAgentRuns) {
  InstallMachine m;  // its reg.exe refuses every value
  m.settings.support_mode = SupportMode::AdHoc;
  m.fw.own_image = "installer as built";
  InstallOutcome outcome = m.run();
  ASSERT_TRUE(outcome.if_failed()) << outcome_text(outcome);
  EXPECT_EQ(outcome_text(outcome),
            "failed to register ad-hoc support banner: ERROR: The system was unable to find the specified registry "
            "key or value.\r\n");
  EXPECT_EQ(m.fw.file(where::kSupportExe), "installer as built");
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kNewBuild);
}

TEST(InstallFlow, PlacementFailureCarriesBothRetryErrors) {
  InstallMachine m;
  m.older_agent();
  m.fw.fault(where::kAgentExe).copy_denied = true;
  m.fw.fault(where::kAgentExe).rename_denied = true;
  InstallOutcome outcome = m.run();
  // The new build never ran, so nothing was rolled back from: the run failed, and the old
  // agent runs again with its configuration.
  ASSERT_TRUE(outcome.if_failed());
  EXPECT_TRUE(outcome_text(outcome).starts_with("copy failed: copying ")) << outcome_text(outcome);
  EXPECT_NE(outcome_text(outcome).find("; move-replace also failed: moving "), std::string::npos);
  EXPECT_EQ(outcome_text(outcome).find("rolled back"), std::string::npos);
}

TEST(InstallFlow, BackupThatCannotBeRemovedIsOnlyAWarning) {
  InstallMachine m;
  m.older_agent();
  m.capture_log();
  m.fw.fault(where::kAgentBackup).delete_denied = true;
  InstallOutcome outcome = m.run();
  ASSERT_TRUE(outcome.if_installed()) << outcome_text(outcome);
  EXPECT_EQ(m.fw.out.find("Removed backup"), std::string::npos);
  EXPECT_TRUE(m.fw.has_file(where::kAgentBackup));
  EXPECT_NE(m.installer_log().find(
                R"( WARN could not remove backup C:\Program Files\Varo\varo-agent.exe.old (non-fatal) error=Access is denied. (os error 5))"),
            std::string::npos)
      << m.installer_log();
}

TEST(InstallFlow, StagedFileIsGoneAfterTheCopyFallback) {
  InstallMachine m;
  m.older_agent();
  // The target cannot be replaced by a rename; the fallback copies the staged file, verifies
  // what it put in place, and the staged file goes at the end of the run.
  m.fw.fault(where::kAgentExe).rename_denied = true;
  InstallOutcome outcome = m.run();
  ASSERT_TRUE(outcome.if_installed()) << outcome_text(outcome);
  EXPECT_NE(m.fw.out.find("Move-replace failed after retries; falling back to copy...\n"), std::string::npos);
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kNewBuild);
  EXPECT_FALSE(m.fw.has_file(where::kAgentBackup));
  EXPECT_TRUE(m.staged_files().empty());
}

TEST(InstallFlow, PlainHttpBuildWithoutPublishedChecksumIsRefusedBeforeAnyChange) {
  InstallMachine m;
  m.older_agent();
  m.use_server("http://127.0.0.1:8080");
  m.serve_build(InstallMachine::kNewBuild, /*publish_sha=*/false);
  InstallOutcome outcome = m.run();
  ASSERT_TRUE(outcome.if_failed());
  EXPECT_NE(outcome_text(outcome).find("plain HTTP"), std::string::npos) << outcome_text(outcome);
  old_agent_and_config_untouched(m);
}

// The staged build is held open, shared for reading only, from its first byte to its rename
// into place: another process of the user cannot change it after it was verified.
TEST(InstallFlow, ABuildCannotBeChangedAfterVerification) {
  InstallMachine m;
  m.older_agent();
  std::vector<std::string> refused;
  m.fw.command_handlers.insert(m.fw.command_handlers.begin(),
                               [&m, &refused](const RecordedCommand&) -> std::optional<Result<CommandOutput>> {
                                 for (const auto& path : m.staged_files())
                                   if (auto written = m.fw.write_file(path, std::string(4096, 'X')); !written)
                                     refused.push_back(written.error().one_line());
                                 return std::nullopt;
                               });
  InstallOutcome outcome = m.run();
  ASSERT_TRUE(outcome.if_installed()) << outcome_text(outcome);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.front(), FakeWindows::kSharingViolation);
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kNewBuild);
  EXPECT_TRUE(m.staged_files().empty());
}

// The fallback copy reads the staged file again by its name, after its handle was closed: what
// it put in place is checked, and a file that is not the verified download is removed and the
// previous build put back, once, and started again.
TEST(InstallFlow, ACopiedBuildThatIsNotTheVerifiedOneIsNeverEnrolledOrLeftInPlace) {
  InstallMachine m;
  m.older_agent();
  m.fw.fault(where::kAgentExe).rename_denied = true;
  // Once the moves have begun, the target is held for a while, so that the copy waits after
  // the staged file's handle was closed; meanwhile another process rewrites the staged file.
  bool armed = false;
  m.fw.clock_listeners.push_back([&m, &armed](std::chrono::nanoseconds) {
    for (const auto& path : m.staged_files()) {
      if (!m.fw.held_for_writing.count(path)) {
        m.fw.files[path] = std::string(4096, 'X');
        // What denied the rename was passing: the previous build can be put back by one.
        m.fw.fault(where::kAgentExe).rename_denied = false;
      } else if (!armed && m.fw.rename_calls > 0) {
        armed = true;
        m.fw.fault(where::kAgentExe).locked_until = m.fw.now + std::chrono::seconds(21);
      }
    }
  });
  InstallOutcome outcome = m.run();
  ASSERT_TRUE(outcome.if_failed()) << outcome_text(outcome);
  EXPECT_NE(m.fw.out.find("The previous agent build runs again.\n"), std::string::npos) << m.fw.out;
  EXPECT_NE(outcome_text(outcome).find("is not the verified download"), std::string::npos)
      << outcome_text(outcome);
  EXPECT_TRUE(m.scm.enrolls.empty());
  EXPECT_EQ(m.fw.file(where::kAgentExe), InstallMachine::kOldBuild);
  EXPECT_FALSE(m.fw.has_file(where::kAgentBackup));
  EXPECT_EQ(m.service_state(), State::Running);
  EXPECT_TRUE(m.staged_files().empty());
}

}  // namespace
}  // namespace varo::testing
