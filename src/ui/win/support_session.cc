#include "ui/win/support_session.h"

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

void SupportSession::end_support_session(HWND, InstallerWindowState& state) {
  if (state.banner) {
    destroy_banner(state.banner);
    state.banner = nullptr;
  }
  request_session_end(sys_);
  show_disconnect_toast(GetModuleHandleW(nullptr));
}

int run_support_banner(System& sys) {
  SupportSession session(sys);
  auto worker = [](SharedUiEventQueue queue) {
    send_ui_event(*queue, UiEvent::status(std::string(banner::kBannerOnlyStatus)));
  };
  return run_installer_window(std::nullopt, "", worker, session);
}

}  // namespace varo::win
