// The installer window's state record, kept in its GWLP_USERDATA slot, and the hooks through
// which the support look (banner, session end) attaches to the window.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/win/scoped_gdi.h"
#include "ui/installer_window_model.h"
#include "ui/look.h"
#include "ui/ui_event_queue.h"
#include "ui/win/accessibility.h"

namespace varo::win {

struct InstallerWindowState;

// What the support look adds to the hidden installer window. The window calls these on its
// own thread only.
class SupportLook {
 public:
  virtual ~SupportLook() = default;
  // Window classes of the banner and the toast, registered with the installer window's.
  virtual void register_classes(HINSTANCE module) = 0;
  // The banner owned by `window`, or null when it cannot be made.
  virtual HWND create_banner(HINSTANCE module, HWND window) = 0;
  // A `Status` or `Operator` event for a banner that still holds its state; refreshes it.
  virtual void show_status(HWND banner, const std::string& status) = 0;
  virtual void show_operator(HWND banner, const std::optional<std::string>& name) = 0;
  // Stops the banner's timers and destroys it (the installer window's WM_DESTROY).
  virtual void destroy_banner(HWND banner) = 0;
  // "End support session" from the banner's menu, or a close request to the hidden window.
  virtual void end_support_session(HWND window, InstallerWindowState& state) = 0;
  // What the end came to (kSessionEndMessage, posted by the thread that ended it).
  virtual void session_end_finished(HWND window, InstallerWindowState& state, WPARAM result) = 0;
};

// Posted to the installer window when a session end requested off its thread has finished;
// WPARAM carries the SessionEndPath.
inline constexpr UINT kSessionEndMessage = WM_APP + 2;

// A build without the banner: nothing is shown, and a close request ends the run with 0.
SupportLook& no_support_banner();

// Owned by the window from WM_NCCREATE to WM_NCDESTROY (the rule of window_base.h).
struct InstallerWindowState {
  SharedUiEventQueue queue;
  HWND log_view = nullptr;      // 1001
  HWND status_label = nullptr;  // 1002
  HWND close_button = nullptr;  // 1003
  HWND status_dot = nullptr;    // 1012
  HWND wordmark = nullptr;      // 1004
  HWND rule = nullptr;          // 1011
  HWND subtitle = nullptr;      // 1010
  HWND header_line = nullptr;   // 1005
  HWND banner = nullptr;        // support look only
  HWND focus = nullptr;         // the control that gets the focus when the window is activated
  // The dark look, or the system colours under high contrast; the brushes are made from it.
  Look look;
  ScopedBrush background_brush, terminal_brush, muted_brush, accent_brush;
  // Made for `dpi`, and made again when the window moves to a monitor of another DPI.
  ScopedFont interface_font, wordmark_font, small_monospace_font, monospace_font;
  unsigned dpi = 96;
  InstallerWindowModel model;  // exit_code, support_look, closable
  bool blink = true;           // phase of the status dot
  SupportLook* support = &no_support_banner();
  AccessibleAnnotations accessibility;
};

}  // namespace varo::win
