/*
 * Shows a borderless topmost popup with one line of text for a fixed time, after which it destroys
 * itself. show_disconnect_toast prepares the look and brush, creates the window hidden with its
 * ToastState attached, adds the text, sizes it for the window's DPI, starts the life timer and
 * only then shows it without activation. The procedure re-lays the toast on DPI changes, follows
 * colour changes, and on the timer destroys the window, whose WM_DESTROY posts the quit.
 */
#include "ui/win/disconnect_toast.h"

#include <memory>
#include <string_view>

#include "platform/win/scoped_gdi.h"
#include "ui/palette.h"
#include "ui/support_banner_model.h"
#include "ui/window_ids.h"
#include "ui/win/window_base.h"
#include "ui/win/window_controls.h"
#include "ui/win/window_look.h"

namespace varo::win {

namespace {

// Never takes the focus, no taskbar button, above normal windows.
constexpr DWORD kToastExStyle = WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
// Pins the combined flags to a fixed value, so any change to the set fails to compile.
static_assert(kToastExStyle == 0x08000088);
// No border. Made hidden and shown once it has its size for its DPI.
constexpr DWORD kToastStyle = WS_POPUP;
static_assert((kToastStyle | WS_VISIBLE) == 0x90000000);
constexpr std::string_view kToastText = "Disconnected from the matrix";

struct ToastState {
  Look look;
  ScopedBrush brush;
  ScopedFont font;
  HWND text = nullptr;
  unsigned dpi = 96;
};

// Font, size and place for the toast's DPI, at the top centre of its monitor's work area.
void lay_out_toast(HWND toast, ToastState& state) {
  // The new font goes to the control before the move releases the old one, so the control never
  // points at a deleted font.
  ScopedFont font = create_font(fonts::kSmallMonospace, state.dpi);
  set_font(state.text, font.get());
  state.font = std::move(font);
  RECT work = work_area(toast);
  ToastLayout layout =
      toast_layout(measure_text_width(state.font.get(), kToastText), state.dpi, work.right - work.left);
  // The layout's x is relative to the work area, so work.left is added; the toast sits flush
  // against the work area's top.
  SetWindowPos(toast, nullptr, work.left + layout.window.x, work.top, layout.window.width, layout.window.height,
               SWP_NOZORDER | SWP_NOACTIVATE);
  move_control(state.text, layout.text);
}

LRESULT CALLBACK toast_window_proc(HWND toast, UINT msg, WPARAM wp, LPARAM lp) {
  ToastState* state = window_state<ToastState>(toast, msg, lp);
  // Messages that arrive before the state is attached go straight to the default procedure.
  if (!state) return DefWindowProcW(toast, msg, wp, lp);

  switch (msg) {
    case WM_TIMER:
      if (wp != timer_id::kToastLife) break;
      KillTimer(toast, timer_id::kToastLife);
      DestroyWindow(toast);
      return 0;
    case WM_DPICHANGED:
      // Only the new DPI is used; the toast is placed again from its monitor's work area rather
      // than from the suggested rectangle.
      state->dpi = LOWORD(wp);
      lay_out_toast(toast, *state);
      return 0;
    case WM_DESTROY:
      KillTimer(toast, timer_id::kToastLife);
      // The GDI objects are released here, while the state itself lives until WM_NCDESTROY.
      state->brush.reset();
      state->font.reset();
      // The first toast to go ends the run.
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      free_window_state(toast, state);
      break;
    case WM_ERASEBKGND:
      return fill_background(toast, reinterpret_cast<HDC>(wp), state->brush.get());
    case WM_CTLCOLORSTATIC:
      SetTextColor(reinterpret_cast<HDC>(wp), colour(state->look.accent));
      SetBkColor(reinterpret_cast<HDC>(wp), colour(state->look.background));
      return reinterpret_cast<LRESULT>(state->brush.get());
    case WM_SETTINGCHANGE:
    case WM_SYSCOLORCHANGE:
    case WM_THEMECHANGED:
      follow_look_change(toast, state->look, state->brush);
      break;
  }
  return DefWindowProcW(toast, msg, wp, lp);
}

}  // namespace

void register_toast_class(HINSTANCE module) {
  register_window_class(module, {kToastClass, CS_HREDRAW, toast_window_proc});
}

void show_disconnect_toast(HINSTANCE module) {
  auto owned = std::make_unique<ToastState>();
  owned->look = read_window_look();
  owned->brush = create_brush(owned->look.background);
  HWND toast = create_window_with_state(kToastExStyle, kToastClass, L"Varo", kToastStyle, 0, 0, 0, 0, module, owned);
  if (!toast) {
    PostQuitMessage(0);
    return;
  }
  ToastState& state = *held_state<ToastState>(toast);
  // Read from the created window, so the first layout matches the monitor it landed on.
  state.dpi = window_dpi(toast);
  state.text = create_static(toast, kToastText, control_id::kToastText);
  lay_out_toast(toast, state);
  SetTimer(toast, timer_id::kToastLife, timer_period_ms::kToastLife, nullptr);
  ShowWindow(toast, SW_SHOWNOACTIVATE);
}

}  // namespace varo::win
