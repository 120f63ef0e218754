// The real installer window with a scripted worker in place of the install, so the end-to-end
// tests can act on it while lines arrive at a known pace.
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/win_system.h"
#include "probe.h"
#include "ui/ui_event_queue.h"
#include "ui/win/installer_window.h"
#include "ui/win/window_look.h"

VARO_PROBE_COMMAND(window,
                   "window [--hurry FILE] LINES PERIOD_MS HOLD_MS [HIGH_CONTRAST_AFTER_MS]: the installer window; the "
                   "worker sends LINES numbered lines, one every PERIOD_MS, a status every tenth line, then holds "
                   "HOLD_MS, sends the finished status and Finished; prints the window's status when it closes. "
                   "Once FILE exists, the lines still to come arrive ten times as fast. With "
                   "HIGH_CONTRAST_AFTER_MS, Windows is taken to report high contrast from that time on (0: from the "
                   "start), which Wine never does; the window learns of it from WM_SETTINGCHANGE") {
  // A test that has done what it needed while the lines arrived slowly need not wait for the rest
  // at that pace.
  std::wstring hurry;
  std::vector<std::string> rest = args;
  if (rest.size() >= 2 && rest[0] == "--hurry") {
    hurry = varo::win::to_wide(rest[1]);
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (rest.size() < 3 || rest.size() > 4) return 64;
  const int lines = std::stoi(rest[0]);
  const DWORD period = static_cast<DWORD>(std::stoul(rest[1]));
  const DWORD hold = static_cast<DWORD>(std::stoul(rest[2]));
  if (rest.size() == 4) {
    const DWORD after = static_cast<DWORD>(std::stoul(rest[3]));
    if (after == 0) {
      varo::win::force_high_contrast_for_testing(true);
    } else {
      std::thread([after] {
        Sleep(after);
        varo::win::force_high_contrast_for_testing(true);
      }).detach();
    }
  }
  auto worker = [=](varo::SharedUiEventQueue queue) {
    varo::send_ui_event(*queue, varo::UiEvent::line("Varo Endpoint Installer"));
    bool hurried = false;
    for (int i = 1; i <= lines; ++i) {
      hurried = hurried || (!hurry.empty() && GetFileAttributesW(hurry.c_str()) != INVALID_FILE_ATTRIBUTES);
      Sleep(hurried ? period / 10 : period);
      char text[96];
      std::snprintf(text, sizeof text, "line %04d of the scripted run: some words to select", i);
      varo::send_ui_event(*queue, varo::UiEvent::line(text));
      if (i % 10 == 0) varo::send_ui_event(*queue, varo::UiEvent::status("Step " + std::to_string(i / 10)));
    }
    Sleep(hold);
    varo::send_ui_event(*queue, varo::UiEvent::line("End of the scripted run."));
    varo::send_ui_event(*queue, varo::UiEvent::status("Installation complete."));
    varo::send_ui_event(*queue, varo::UiEvent::finished(true));
  };
  int status = varo::win::run_installer_window(std::string("https://probe.test"), "probe-site", worker);
  std::printf("status=%d\n", status);
  std::fflush(stdout);
  return status;
}
