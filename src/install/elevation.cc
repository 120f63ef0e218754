#include "install/elevation.h"

#include <string>

namespace varo {

namespace {
// What the shell returns when the user answers No at the prompt or policy forbids elevation.
constexpr intptr_t kSeErrAccessDenied = 5;
}  // namespace

Result<Elevation> ensure_elevated(System& sys, ProgressSink& progress) {
  if (sys.host.is_elevated()) {
    progress.line("Running as administrator.\n\n");
    return Elevation::Elevated;
  }
  progress.line("Requesting administrator privileges...\n");
  if (auto relaunched = relaunch_elevated(sys); !relaunched) return std::unexpected(relaunched.error());
  return Elevation::HandedOver;
}

Status relaunch_elevated(System& sys) {
  auto exe = sys.host.own_executable_path();
  if (!exe) return fail(exe.error().context("locating current executable"));
  intptr_t code = sys.host.shell_execute_runas(*exe);
  // Values above 32 mean the elevated copy is on its way; it owns the run from here.
  if (code > 32) return {};
  if (code == kSeErrAccessDenied)
    return fail(
        "the user declined the UAC prompt or it was blocked by group policy. Right-click the "
        "installer and choose 'Run as administrator'.");
  return fail("ShellExecuteW failed with code " + std::to_string(code));
}

}  // namespace varo
