// What the installer window shows and how it reacts, apart from Win32: the texts of each look,
// the effect of every worker event, the closing rules and the window's place on the screen.
// The Win32 window (ui/win) carries out the effects this model decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/dpi.h"
#include "ui/ui_event.h"
#include "ui/window_ids.h"

namespace varo {


// The window's outer size at 96 DPI; its client area is what the frame leaves of it.
inline constexpr Size kWindowSize{700, 540};
inline constexpr std::string_view kInitialStatus = "Installing\u2026";

struct InstallerWindowTexts {
  std::string title;
  std::string subtitle;     // install look only
  std::string header_line;  // install look only
};

// server_url present: the install look; absent: the support look (nothing but the title).
InstallerWindowTexts installer_window_texts(const std::optional<std::string>& server_url, std::string_view detail);

// The part of the window's state that decides; the handles live beside it in the Win32 layer.
struct InstallerWindowModel {
  bool support_look = false;
  bool closable = false;  // the run is over; Close and the close box end the window
  uint32_t exit_code = 1;
};
// The support look can always be closed: a close request ends the support session.
InstallerWindowModel initial_window_model(bool support_look);

// What the window does for one event.
struct WindowEffect {
  struct AppendLine {  // to the terminal view, with the CR LF that ends it
    std::string text;
    friend bool operator==(const AppendLine&, const AppendLine&) = default;
  };
  struct SetStatus {  // the status line (install look)
    std::string text;
    friend bool operator==(const SetStatus&, const SetStatus&) = default;
  };
  struct BannerStatus {
    std::string text;
    friend bool operator==(const BannerStatus&, const BannerStatus&) = default;
  };
  struct BannerOperator {
    std::optional<std::string> name;
    friend bool operator==(const BannerOperator&, const BannerOperator&) = default;
  };
  struct EnableClose {
    bool enabled;
    friend bool operator==(const EnableClose&, const EnableClose&) = default;
  };
  struct Quit {
    uint32_t status;
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  std::variant<AppendLine, SetStatus, BannerStatus, BannerOperator, EnableClose, Quit> value;

  friend bool operator==(const WindowEffect&, const WindowEffect&) = default;
};

std::vector<WindowEffect> apply_ui_event(InstallerWindowModel& model, const UiEvent& event);

enum class CloseAction { Ignore, Quit, EndSupportSession, Default };
// WM_CLOSE: the close box, Alt+F4, the system menu, a task manager.
CloseAction close_request_action(const InstallerWindowModel& model);
// WM_COMMAND with the command's id (the Close button, the banner's menu).
CloseAction command_action(const InstallerWindowModel& model, int id);

// Keys the window answers itself, before any control sees them.
enum class WindowKey { Tab, Enter, Escape, Other };
enum class KeyAction {
  None,           // the control with the focus gets the key
  FocusNext,      // Tab: the next control that takes the focus (the terminal view, Close)
  FocusPrevious,  // Shift+Tab
  Close,          // as the Close button does, with the same status
};
// Enter and Escape close a finished window only; while the install runs they reach the control
// with the focus, which does nothing with them. Ctrl+Tab is the edit control's own.
KeyAction key_action(const InstallerWindowModel& model, WindowKey key, bool shift, bool ctrl);

// The run's status once the message loop has ended: the WM_QUIT code when there was one.
uint32_t window_exit_status(const InstallerWindowModel& model, std::optional<uint64_t> quit_wparam);

// The client area of the design at `dpi`: kWindowSize less the frame at 96 DPI, scaled.
Size installer_client_size(unsigned dpi, Size frame_at_base);
// The outer size at `dpi`: the design's client area plus the frame at `dpi`, never larger than
// the work area (at 150 % on a screen 768 pixels high the design would be 810 high and hide
// Close below the screen's edge).
Size installer_window_size(unsigned dpi, Size frame_at_base, Size frame_at_dpi, Size work_area);

struct InstallerLayout {
  ControlRect wordmark, rule, subtitle, header_line, log_view, status_dot, status_line, close_button;
  friend bool operator==(const InstallerLayout&, const InstallerLayout&) = default;
};
// Where the controls go at `dpi` in a client area that lacks `shortfall` pixels against the
// design's (a window clamped to the work area): the terminal view gives up the room; the status
// line and Close keep their size at the bottom and right edges.
InstallerLayout layout_installer_window(unsigned dpi, Size shortfall);

struct Point {
  int x, y;
  friend bool operator==(const Point&, const Point&) = default;
};
// Top-left corner that centres a window of the given size on an area (the work area), rounding
// toward zero; a window larger than the area starts before its edge.
Point centred_origin(int area_left, int area_top, int area_width, int area_height, int width, int height);

}  // namespace varo
