#include "install/elevation.h"

#include <string>

namespace varo {

namespace {
// What ShellExecuteExW leaves in GetLastError when the user answers No at the prompt, and
// when policy forbids elevation.
constexpr uint32_t kErrorCancelled = 1223;
constexpr uint32_t kErrorAccessDenied = 5;
}  // namespace

Error elevation_refused(uint32_t launch_error) {
  if (launch_error == kErrorCancelled || launch_error == kErrorAccessDenied)
    return Error(
        "the user declined the UAC prompt or it was blocked by group policy. Right-click the "
        "installer and choose 'Run as administrator'.");
  return Error("ShellExecuteW failed with code " + std::to_string(launch_error));
}

Result<Elevation> ensure_elevated(System& sys, const std::vector<std::string>& arguments, bool wait,
                                  ProgressSink& progress) {
  if (sys.host.is_elevated()) {
    progress.line("Running as administrator.\n\n");
    return Elevation::here();
  }
  progress.line("Requesting administrator privileges...\n");
  auto exe = sys.host.own_executable_path();
  if (!exe) return fail(exe.error().context("locating current executable"));
  // The copy gets the same arguments: without them a scripted run would become a window run,
  // and overrides given on the command line would silently give way to the payload.
  ElevatedRun run = sys.host.run_elevated(*exe, arguments, wait);
  if (run.launch_error) return std::unexpected(elevation_refused(*run.launch_error));
  return Elevation::handed_over(wait ? std::optional<uint32_t>(run.exit_code) : std::nullopt);
}

}  // namespace varo
