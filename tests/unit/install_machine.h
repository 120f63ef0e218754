// A Windows PC for the install-flow tests: the fake Windows with its service manager, a portal
// serving a new and a previous agent build, and helpers that lay out an older agent.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "core/locations.h"
#include "core/sha256.h"
#include "core/text.h"
#include "fake_scm.h"
#include "fake_windows.h"
#include "install/download/portal.h"
#include "recording_sink.h"
#include "install/download/download.h"
#include "install/install_flow.h"
#include "install/transaction/journal.h"
#include "install/transaction/undo_walk.h"
#include "startup/log.h"
#include "startup/settings.h"

namespace varo::testing {

struct InstallMachine {
  static inline const std::string kServiceBin = R"("C:\Program Files\Varo\varo-agent.exe" service)";
  static inline const std::string kOldBuild = std::string(3000, 'O') + "old build";
  static inline const std::string kNewBuild = std::string(3000, 'N') + "new build";
  static inline const std::string kPreviousBuild = std::string(3000, 'P') + "previous build";
  static constexpr const char* kKey = "KEY-3f9a-secret-enrollment";

  FakeWindows fw;
  FakeScm scm{fw};
  System sys = fw.system();
  RecordingSink progress{sys};
  InstallSettings settings{"https://portal.example.test", "site-42", kKey, SupportMode::Persistent, true, {}, {}};

  InstallMachine() {
    serve_build(kNewBuild);
    // A live machine answers reg.exe; the value is usually absent.
    fw.on_command([this](const RecordedCommand& cmd) -> std::optional<Result<CommandOutput>> {
      if (ascii_lower(cmd.program) != "reg.exe") return std::nullopt;
      reg_calls.push_back(cmd);
      return Result<CommandOutput>(CommandOutput{
          1, "", "ERROR: The system was unable to find the specified registry key or value.\r\n"});
    });
  }
  ~InstallMachine() { log::reset_for_tests(); }

  std::vector<RecordedCommand> reg_calls;

  // A run that failed with `why` after the steps `entries` journal: its own undo, as the run
  // takes it, from the journal alone.
  InstallOutcome fail_run(const std::vector<JournalEntry>& entries, std::string_view why) {
    (void)sys.files.create_directories(where::kDataDir);
    Journal journal(sys, where::kInstallerJournal);
    for (const JournalEntry& entry : entries)
      if (!journal.record(entry.step, entry.data)) throw std::runtime_error("the journal could not be written");
    InstallOutcome outcome = undo_failed_run(sys, progress, Error(std::string(why)), journal,
                                             PreviousBuildSource{settings.server_url, settings.signed_builds});
    journal.close();
    return outcome;
  }

  // One run is one process: its locks go when it ends.
  InstallOutcome run() {
    InstallOutcome outcome = run_install(sys, settings, progress);
    fw.release_locks();
    return outcome;
  }

  std::string url(std::string_view path) const { return settings.server_url + std::string(path); }
  std::string build_url() const { return agent_build_url(settings.server_url); }
  std::string previous_url() const { return previous_build_url(settings.server_url); }
  std::string previous_sha_url() const {
    return settings.server_url + "/static/downloads/varo-agent/windows/previous/version.json";
  }

  void serve_build(const std::string& bytes, bool publish_sha = true) {
    fw.serve(build_url(), 200, bytes, "OK");
    if (publish_sha)
      fw.serve(version_json_url(settings.server_url), 200,
               "{\"version\":\"2\",\"sha256\":\"" + sha256_hex(bytes) + "\"}", "OK");
    else
      fw.http_routes.erase(version_json_url(settings.server_url));
  }
  void serve_previous(const std::string& bytes, bool publish_sha) {
    fw.serve(previous_url(), 200, bytes, "OK");
    if (publish_sha)
      fw.serve(previous_sha_url(), 200, "{\"sha256\":\"" + sha256_hex(bytes) + "\"}", "OK");
  }
  // Moves the portal to another scheme (plain HTTP for the trust tests), keeping its routes.
  void use_server(std::string server_url) {
    std::map<std::string, FakeWindows::HttpScript> moved;
    for (auto& [url, script] : fw.http_routes)
      moved[server_url + url.substr(settings.server_url.size())] = script;
    fw.http_routes = std::move(moved);
    settings.server_url = std::move(server_url);
  }

  // An older persistent agent, enrolled, running as the service.
  FakeService& older_agent(bool running = true) {
    fw.put_file(where::kAgentExe, kOldBuild);
    fw.put_file(where::kAgentToml, "server_url = \"https://portal.example.test\"\nsupport_mode = \"persistent\"\n");
    return scm.add_service(where::kServiceName, kServiceBin, running, where::kServiceDisplayName);
  }
  AgentBuild& new_build() { return scm.builds[kNewBuild]; }

  // Staged downloads of this run still in the temporary directory.
  // Downloads left in the staging folder, or in the temporary folder where they once went.
  std::vector<std::string> staged_files() const {
    std::vector<std::string> out;
    for (const std::string& dir : {fw.temp_dir + "\\varo-agent-", std::string(where::kStagingDir) + "\\"}) {
      std::string prefix = FakeWindows::key(dir);
      for (auto& [path, bytes] : fw.files)
        if (path.starts_with(prefix)) out.push_back(path);
    }
    return out;
  }
  std::optional<FakeService::State> service_state() { return scm.state(where::kServiceName); }
  std::string installer_log() const { return fw.file(where::kInstallerLog).value_or(""); }
  // The WARN events go to the console too; tests that read them install the logger.
  void capture_log() {
    log::reset_for_tests();
    log::setup(sys);
  }
};

// The journal entries of the steps as the runs write them, for journals a test lays out.
namespace journaled {
inline JournalEntry recovery_cleared() { return {JournalStep::RecoveryActionsCleared, {{"recovery", "fixed"}}}; }
inline JournalEntry service_stopped() { return {JournalStep::ServiceStopped, {{"state", "RUNNING"}}}; }
inline JournalEntry backed_up(bool linked = true) {
  return {JournalStep::BinaryBackedUp,
          {{"target", where::kAgentExe}, {"backup", where::kAgentBackup}, {"linked", linked ? "yes" : "no"}}};
}
inline JournalEntry placed(std::string_view method = "move") {
  return {JournalStep::BuildPlaced,
          {{"target", where::kAgentExe}, {"sha256", sha256_hex(InstallMachine::kNewBuild)}, {"method", std::string(method)}}};
}
inline JournalEntry set_aside(bool moved) {
  return {JournalStep::ConfigSetAside,
          {{"config", where::kAgentToml}, {"aside", where::kAgentTomlSetAside}, {"moved", moved ? "yes" : "no"}}};
}
inline JournalEntry enrolling() { return {JournalStep::Enrolling, {{"config", where::kAgentToml}}}; }
inline JournalEntry registered(bool created) {
  return {JournalStep::ServiceRegistered, {{"created", created ? "yes" : "no"}, {"recovery", "fixed"}}};
}
inline JournalEntry started() { return {JournalStep::ServiceStarted, {}}; }
}  // namespace journaled

// Thrown at the chosen event: the run ends there, as a kill or a power cut would end it.
struct Killed {};

// Runs `run` on `m` and ends it at its `kill_at`-th event: a child process about to start, or
// the journal just written (0: never). The run's locks go with it. Returns the number of events
// the run had.
template <class Run>
int run_cut_at(InstallMachine& m, int kill_at, Run&& run) {
  int events = 0;
  auto event = [&] {
    if (++events == kill_at) throw Killed{};
  };
  m.fw.command_handlers.insert(m.fw.command_handlers.begin(),
                               [&](const RecordedCommand&) -> std::optional<Result<CommandOutput>> {
                                 event();
                                 return std::nullopt;
                               });
  m.fw.after_rename = [&](std::string_view, std::string_view to) {
    if (FakeWindows::key(to) == FakeWindows::key(where::kInstallerJournal)) event();
  };
  try {
    run();
  } catch (const Killed&) {
  }
  m.fw.release_locks();
  m.fw.command_handlers.erase(m.fw.command_handlers.begin());
  m.fw.after_rename = nullptr;
  return events;
}

// Splits captured output into lines (each without its line feed).
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace varo::testing
