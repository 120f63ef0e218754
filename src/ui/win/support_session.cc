#include "ui/win/support_session.h"

#include <thread>

#include "core/locations.h"
#include "install/support_session/end_session_task.h"
#include "install/agent/enrollment.h"
#include "ui/session_end.h"
#include "ui/support_banner_model.h"
#include "ui/window_ids.h"
#include "ui/win/disconnect_toast.h"
#include "ui/win/installer_window.h"
#include "ui/win/support_banner.h"

namespace varo::win {

void SupportSession::register_classes(HINSTANCE module) {
  register_banner_class(module);
  register_toast_class(module);
}

HWND SupportSession::create_banner(HINSTANCE module, HWND window) {
  return win::create_banner(sys_, module, window);
}

void SupportSession::show_status(HWND banner, const std::string& status) {
  if (BannerState* state = banner_state(banner)) {
    state->status = status;
    refresh_banner(banner, *state);
  }
}

void SupportSession::show_operator(HWND banner, const std::optional<std::string>& name) {
  if (BannerState* state = banner_state(banner)) {
    state->operator_name = name;
    refresh_banner(banner, *state);
  }
}

void SupportSession::destroy_banner(HWND banner) {
  KillTimer(banner, timer_id::kBannerTick);
  DestroyWindow(banner);
}

void SupportSession::end_support_session(HWND window, InstallerWindowState& state) {
  if (ending_) return;
  ending_ = true;
  if (state.banner) show_status(state.banner, std::string(banner::kEndingStatus));
  // Detached: the process may end before it does (the toast's end quits the run), and the
  // result is posted to a window that may be gone by then, which only makes the post fail.
  std::thread([&sys = sys_, window] {
    SessionEndPath path = request_session_end(sys);
    PostMessageW(window, kSessionEndMessage, static_cast<WPARAM>(path), 0);
  }).detach();
}

void SupportSession::session_end_finished(HWND, InstallerWindowState& state, WPARAM result) {
  ending_ = false;
  if (static_cast<SessionEndPath>(result) == SessionEndPath::NotEnded) {
    if (state.banner) show_status(state.banner, std::string(kSessionNotEndedText));
    return;
  }
  if (state.banner) {
    destroy_banner(state.banner);
    state.banner = nullptr;
  }
  show_disconnect_toast(GetModuleHandleW(nullptr));
}

int run_support_banner(System& sys) {
  SupportSession session(sys);
  auto worker = [](SharedUiEventQueue queue) {
    send_ui_event(*queue, UiEvent::status(std::string(banner::kBannerOnlyStatus)));
  };
  int status = run_installer_window(std::nullopt, "", worker, session);
  // The agent has become persistent: the way a standard user ended the session goes with it.
  // Interactive users may delete the task, so this banner's own account can.
  if (read_support_mode_probe(sys, where::kAgentToml) == std::string("persistent")) remove_end_session_task(sys);
  return status;
}

}  // namespace varo::win
