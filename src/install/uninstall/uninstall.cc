#include "install/uninstall/uninstall.h"

#include <string>

#include "core/locations.h"
#include "core/text.h"
#include "install/service/agent_service.h"
#include "install/support_session/banner_registration.h"
#include "install/service/cleanup.h"
#include "install/elevation.h"
#include "install/agent/enrollment.h"
#include "install/transaction/interrupted_run.h"
#include "install/transaction/journal.h"
#include "install/transaction/service_steps.h"
#include "install/transaction/undo_walk.h"
#include "install/machine_lock.h"
#include "install/run_record.h"
#include "install/service/service_control.h"
#include "install/download/signed_builds.h"
#include "install/uninstall/uninstall_entry.h"
#include "startup/log.h"

namespace varo {

const char* const kSupportSessionRunningMessage =
    "a one-time support session is running on this device; end it first (\"End support session\" in "
    "the support banner's menu, or from the Varo portal), then run the uninstall again";

namespace {

// The installer's own files in the data folder stay: its log (with this run in it, and any log
// set aside), its journal (finished and removed by the journal's own code) and the lock this
// run holds. Everything else there is the agent's.
bool installers_own(std::string_view name) {
  const std::string lower = ascii_lower(name);
  const std::string_view lock = where::kInstallerLockFile;
  // What a run moved aside because someone else owned it stays for support, like the log.
  return lower.starts_with("installer.") || lower == ascii_lower(lock.substr(lock.rfind('\\') + 1)) ||
         lower.find(".moved-") != std::string::npos;
}

UninstallOutcome failed(Error error) { return {UninstallOutcome::Failed{std::move(error), false}}; }

// What of the agent this device has.
struct Found {
  bool service = false;
  bool running = false;
  bool install_dir = false;
  std::vector<std::string> data_files;  // agent files in the data folder, the installer log excepted
  bool anything() const { return service || install_dir || !data_files.empty(); }
};

Result<Found> look_around(System& sys) {
  Found found;
  auto state = query_service_state(sys, where::kServiceName);
  if (!state) return std::unexpected(std::move(state.error()));
  found.service = state->has_value();
  found.running = !service_stopped(*state);
  found.install_dir = sys.files.metadata(where::kInstallDir).has_value();
  if (auto names = sys.files.list_files(where::kDataDir))
    for (const std::string& name : *names)
      if (!installers_own(name)) found.data_files.push_back(name);
  return found;
}

// A support session lasts while the agent enrolled for it runs: removing it then would cut the
// technician off without the user having ended the session.
bool support_session_running(System& sys, const Found& found) {
  return found.running && read_support_mode_probe(sys, where::kAgentToml) == std::string("ad_hoc");
}

// Every file directly in `dir` (but those `keep` names), then its subfolders' files one level down (the
// staging folder), then the emptied folders. The running uninstaller cannot delete its own image
// (Installed apps starts varo-uninstall.exe in the install folder): Windows deletes it, and the
// folder, at the next restart. Paths that could not be removed at all are returned.
std::vector<std::string> remove_folder_content(System& sys, ProgressSink& progress, const std::string& dir,
                                               bool remove_dir, bool (*keep)(std::string_view) = nullptr) {
  std::vector<std::string> left;
  bool at_restart = false;
  const std::string own = ascii_lower(sys.host.own_executable_path().value_or(""));
  auto remove_file = [&](const std::string& path) {
    if (auto removed = sys.files.delete_file(path); removed) {
      progress.line("Removed " + path + "\n");
    } else if (ascii_lower(path) == own && sys.files.delete_at_restart(path)) {
      progress.line(path + " is the running uninstaller; Windows removes it at the next restart.\n");
      at_restart = true;
    } else {
      log::warn("could not remove a file of the agent", {log::Field::text("path", path),
                                                          log::Field::error("error", removed.error())});
      left.push_back(path);
    }
  };
  auto names = sys.files.list_files(dir);
  if (!names) return left;  // no folder, nothing to remove
  for (const std::string& name : *names)
    if (!keep || !keep(name)) remove_file(join_path(dir, name));
  const std::string staging = join_path(dir, "staging");
  if (auto staged = sys.files.list_files(staging)) {
    for (const std::string& name : *staged) remove_file(join_path(staging, name));
    if (auto gone = sys.files.remove_directory(staging); !gone) left.push_back(staging);
  }
  if (remove_dir && left.empty()) {
    if (at_restart) {
      if (!sys.files.delete_at_restart(dir)) left.push_back(dir);
    } else if (auto gone = sys.files.remove_directory(dir); !gone) {
      left.push_back(dir);
    }
  }
  return left;
}

UninstallOutcome remove_agent(System& sys, ProgressSink& progress) {
  auto found = look_around(sys);
  if (!found) return failed(std::move(found.error()).context("looking for the installed agent"));
  if (!found->anything()) {
    progress.line("The Varo agent is not installed on this device; nothing to remove.\n");
    // A logon registration or an Installed apps entry without an agent would mislead.
    (void)update_banner_registration(sys, SupportMode::Persistent);
    remove_uninstall_entry(sys);
    remove_agent_version_record(sys);
    return {UninstallOutcome::Removed{false}};
  }
  if (support_session_running(sys, *found)) return failed(Error(kSupportSessionRunningMessage));

  progress.line("Removing the Varo agent from this device...\n");
  // Up to the service's deletion everything is undone, by this run when a step fails and by the
  // next run (an install or an uninstall) from the journal when this one is cut off: the device
  // keeps a working agent until the point of no return.
  Journal journal(sys, where::kInstallerJournal);
  // What failed before the point of no return is undone from the journal, by the same walk
  // that undoes an install: the service runs again, with its recovery actions.
  auto undo = [&] {
    if (undo_journal(sys, progress, WalkMode::Uninstall, journal.entries()).failure) journal.leave_for_next_run();
    journal.close();
  };
  if (found->service)
    if (auto stopped = clear_recovery_and_stop(sys, progress, journal); !stopped) {
      undo();
      return failed(std::move(stopped.error()).context("stopping the agent service"));
    }
  cleanup_leftovers(sys, progress, where::kInstallDir);
  if (found->service) {
    if (auto deleted = delete_service(sys, where::kServiceName); !deleted) {
      undo();
      return {UninstallOutcome::KeptAgent{"deleting the service failed: " + deleted.error().one_line() +
                                          "; the agent was left installed"}};
    }
    progress.line(std::string("Deleted service '") + where::kServiceName + "'.\n");
  }
  // Past the point of no return nothing is undone: a run cut off from here leaves files that a
  // second uninstall removes.
  journal.close();

  // Past the point of no return: what cannot be removed now is named, and a second run removes it.
  (void)update_banner_registration(sys, SupportMode::Persistent);
  remove_uninstall_entry(sys);
  // A later install starts over: no record holds it to the version removed here.
  remove_agent_version_record(sys);
  std::vector<std::string> left = remove_folder_content(sys, progress, where::kInstallDir, true);
  for (std::string& path : remove_folder_content(sys, progress, where::kDataDir, false, installers_own))
    left.push_back(std::move(path));
  if (!left.empty()) {
    std::string list;
    for (const std::string& path : left) list += (list.empty() ? "" : ", ") + path;
    return failed(Error("the service was removed but some of the agent's files could not be: " + list +
                        "; close what uses them and run the uninstall again"));
  }
  return {UninstallOutcome::Removed{true}};
}

}  // namespace

UninstallOutcome run_uninstall(System& sys, const std::vector<std::string>& arguments, bool wait,
                               ProgressSink& shown) {
  log::record("uninstall run", {log::Field::text("version", VARO_VERSION),
                                log::Field::text("elevated", sys.host.is_elevated() ? "yes" : "no")});
  RecordedProgress progress(shown);
  auto elevation = ensure_elevated(sys, arguments, wait, progress);
  if (!elevation) return failed(std::move(elevation.error()));
  if (!elevation->elevated) return {UninstallOutcome::HandedOver{elevation->copy_status}};

  auto lock = take_machine_lock(sys);
  if (!lock) return failed(std::move(lock.error()));
  if (!*lock) return {UninstallOutcome::Failed{Error(kAnotherRunMessage), true}};
  // An install that was cut off is finished first: what is removed is then a whole agent, and
  // no journal outlives it to act on a device without one.
  if (auto finished = finish_interrupted_run(sys, progress, where::kInstallerJournal); !finished)
    return failed(std::move(finished.error()));
  return remove_agent(sys, progress);
}

}  // namespace varo
