// Process entry of the Windows build: a GUI-subsystem program that borrows its parent's
// console when it has one, so help, progress and result lines reach a script or a terminal.
#include <windows.h>

#include <string>
#include <vector>

#include "main/console_driver.h"
#include "main/dispatch.h"
#include "main/uninstall_driver.h"
#include "main/window_driver.h"
#include "platform/win/win_system.h"
#include "ui/win/installer_window.h"
#include "ui/win/start_error_box.h"
#include "ui/win/support_session.h"

// Set by the build option of the same name (CMakeLists.txt): agent builds only with the portal's
// signed, unexpired metadata, never older than the recorded one.
#ifndef VARO_REQUIRE_SIGNED_BUILDS
#define VARO_REQUIRE_SIGNED_BUILDS 0
#endif

int wmain(int argc, wchar_t** argv) {
  // First, before anything loads a DLL: the delay-loaded ones (winhttp, bcrypt, crypt32) then
  // come from System32 only, never from the folder the installer was downloaded to.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Without a parent console the call fails and console output simply goes nowhere.
  AttachConsole(ATTACH_PARENT_PROCESS);
  varo::System& sys = varo::win::win_system();

  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(varo::win::from_wide(argv[i]));

  const varo::SignedBuilds signed_builds{VARO_REQUIRE_SIGNED_BUILDS != 0, varo::built_in_payload_keys()};
  varo::FrontEnds front_ends;
  // Needs no settings: at logon it only shows the session, until it ends or turns persistent.
  front_ends.banner = [&sys](varo::WindowLabel) { return varo::win::run_support_banner(sys); };
  // The console run has no runtime of its own: the flow blocks this thread and waits on the
  // Clock port.
  front_ends.console = [&sys, signed_builds](varo::InstallSettings settings) -> varo::Result<int> {
    settings.signed_builds = signed_builds;
    return varo::run_console_install(sys, settings);
  };

  // The window run: this thread runs the window and its message loop; the flow blocks a worker
  // thread of its own, which reaches the window only through the run's event queue.
  front_ends.window = [&sys, signed_builds](varo::WindowLabel label, varo::InstallSettings settings) -> int {
    settings.signed_builds = signed_builds;
    auto worker = [&sys, settings = std::move(settings)](varo::SharedUiEventQueue queue) {
      varo::run_window_install(sys, settings, std::move(queue));
    };
    // Used only in the support look (ad-hoc): the banner and the end of the session.
    varo::win::SupportSession support(sys);
    return varo::win::run_installer_window(label.server_url, label.detail, std::move(worker), support);
  };
  // Started from Installed apps there is no console: the outcome is shown in a message box too.
  front_ends.uninstall = [&sys](std::vector<std::string> arguments, bool scripted) -> int {
    varo::UninstallReport report = varo::run_console_uninstall(sys, arguments, scripted);
    if (!scripted && !report.summary.empty()) varo::win::show_outcome(report.summary, report.status != 0);
    return report.status;
  };
  front_ends.window_start_failed = [](const varo::Error& error) { varo::win::show_start_error(error.one_line()); };

  int status = varo::run_installer(sys, args, front_ends);
  // ExitProcess rather than a return: a window run may leave a detached worker behind.
  sys.host.exit_process(status);
  return status;
}
