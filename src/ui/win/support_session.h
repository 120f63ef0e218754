// The support look of the installer window: the banner in place of the hidden window, the end
// of the session, and the banner-only run that Windows starts at logon while a session lasts.
#pragma once

#include "platform/ports.h"
#include "ui/win/installer_window_state.h"

namespace varo::win {

class SupportSession final : public SupportLook {
 public:
  explicit SupportSession(System& sys) : sys_(sys) {}
  void register_classes(HINSTANCE module) override;
  HWND create_banner(HINSTANCE module, HWND window) override;
  void show_status(HWND banner, const std::string& status) override;
  void show_operator(HWND banner, const std::optional<std::string>& name) override;
  void destroy_banner(HWND banner) override;
  // The marker and the stop are arranged on a thread of their own (the tools they run must not
  // hold the window thread); the banner stays until they have taken effect.
  void end_support_session(HWND window, InstallerWindowState& state) override;
  // Taken effect: banner gone, then the toast, whose end quits. Otherwise the banner stays,
  // says why in its status, and its menu can be used again.
  void session_end_finished(HWND window, InstallerWindowState& state, WPARAM result) override;

 private:
  System& sys_;
  bool ending_ = false;
};

// The banner alone: no settings, no install; its worker only says "Support agent active".
// Returns the run's status (0 when the session ends or the agent has become persistent).
int run_support_banner(System& sys);

}  // namespace varo::win
