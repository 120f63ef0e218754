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
  // Banner gone, marker written, the service's stop arranged, then the toast; its end quits.
  void end_support_session(HWND window, InstallerWindowState& state) override;

 private:
  System& sys_;
};

// The banner alone: no settings, no install; its worker only says "Support agent active".
// Returns the run's status (0 when the session ends or the agent has become persistent).
int run_support_banner(System& sys);

}  // namespace varo::win
