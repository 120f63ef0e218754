/*
 * Makes and runs the support banner. create_banner fills a BannerState, hands it to the window
 * through create_window_with_state, adds three subclassed statics (dot, text, clock), gives them
 * fonts for the monitor's DPI, sizes and places the banner through refresh_banner, then starts the
 * tick timer and shows it without activation. Each tick reads the support mode and the operator
 * name and either quits the message loop or flips the dot's blink, updates the clock and, when
 * asked, refreshes text and size. Once the user has moved or resized the banner, user_placed stops
 * refresh_banner from re-centring it.
 */
#include "ui/win/support_banner.h"

#include <algorithm>

#include "core/locations.h"
#include "install/agent/enrollment.h"
#include "platform/win/win_system.h"
#include "ui/installer_window_model.h"
#include "ui/palette.h"
#include "ui/session_file.h"
#include "ui/support_banner_model.h"
#include "ui/win/window_base.h"
#include "ui/win/window_controls.h"
#include "ui/win/window_look.h"

namespace varo::win {

namespace {

// Never takes the focus, no taskbar button, above normal windows.
constexpr DWORD kBannerExStyle = WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
static_assert(kBannerExStyle == 0x08000088);
// Made hidden and shown once it has its size and place for its DPI.
constexpr DWORD kFrameStyle = WS_POPUP | WS_THICKFRAME;
static_assert((kFrameStyle | WS_VISIBLE) == 0x90040000);

// Uses the banner's own frame and extended styles, so the minimum track size and the size set by
// refresh_banner match the frame the window really has.
Size window_size_for_client(int width, int height, unsigned dpi) {
  return outer_size({width, height}, kFrameStyle, kBannerExStyle, dpi);
}

void move_child(HWND child, const BannerRect& r) { move_control(child, {r.x, r.y, r.width, r.height}); }

// The controls switch to the new fonts before the state's old fonts are replaced by the moves, so
// no control is left using a font the state no longer holds.
void make_fonts(BannerState& state) {
  ScopedFont text_font = create_font(fonts::kSmallMonospace, state.dpi);
  ScopedFont dot_font = create_font(fonts::kBannerDot, state.dpi);
  set_font(state.dot, dot_font.get());
  set_font(state.text_label, text_font.get());
  set_font(state.clock_label, text_font.get());
  state.text_font = std::move(text_font);
  state.dot_font = std::move(dot_font);
}

// The menu belongs to the owner, so its commands reach the installer window as WM_COMMAND, not the
// banner; with no owner no menu is shown.
void show_context_menu(const BannerState& state) {
  if (!state.owner) return;
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  AppendMenuW(menu, MF_STRING, control_id::kEndSupportSession, to_wide(banner::kEndSessionItem).c_str());
  AppendMenuW(menu, MF_STRING, control_id::kCancelMenu, to_wide(banner::kCancelItem).c_str());
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(state.owner);
  // Without TPM_RETURNCMD the call returns once the menu closes, and any chosen item arrives at
  // the owner as a command message.
  TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, state.owner, nullptr);
  // The empty message posted to the owner lets its queue move on after the menu, the usual
  // companion to SetForegroundWindow before TrackPopupMenu.
  PostMessageW(state.owner, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

// Drops the mouse capture the click took and reports a caption hit at the click's screen position,
// so DefWindowProcW runs the system move loop; it ends in WM_EXITSIZEMOVE, which sets user_placed.
void start_drag(HWND banner) {
  ReleaseCapture();
  SendMessageW(banner, WM_NCLBUTTONDOWN, HTCAPTION, static_cast<LPARAM>(GetMessagePos()));
}

void tick(HWND banner, BannerState& state) {
  System& sys = *state.sys;
  // Both files are read first: reading changes nothing, and the decision is then made at once.
  std::optional<std::string> mode = read_support_mode_probe(sys, where::kAgentToml);
  std::optional<std::string> now = read_operator_name(sys);
  TickDecision decision = decide_tick(mode, state.operator_name, now);
  if (decision.quit) {
    // The banner stays until the process ends; the run's status is 0.
    PostQuitMessage(0);
    return;
  }
  // One flip per tick; the repaint below asks colour_banner_static for the other dot colour.
  state.blink = !state.blink;
  // Measured on the monotonic clock from creation, so a change of the wall clock does not move the
  // elapsed time.
  set_text(state.clock_label, format_elapsed(sys.clock.monotonic_now() - state.started_at));
  if (state.dot) InvalidateRect(state.dot, nullptr, TRUE);
  if (decision.refresh) {
    // Stored only on a refresh, so the next decide_tick compares against the name the banner last
    // showed.
    state.operator_name = std::move(now);
    refresh_banner(banner, state);
  }
}

// The colour follows the control ID; any other static keeps look.text. The returned background
// brush paints the static's background, so it matches the banner.
LRESULT colour_banner_static(HDC dc, HWND control, const BannerState& state) {
  const Look& look = state.look;
  Rgb text = look.text;
  switch (GetDlgCtrlID(control)) {
    case control_id::kBannerText: text = look.accent; break;
    case control_id::kBannerDot: text = state.blink ? look.banner_dot_on : look.banner_dot_off; break;
    case control_id::kBannerClock: text = look.secondary; break;
  }
  SetTextColor(dc, colour(text));
  SetBkColor(dc, colour(look.background));
  return reinterpret_cast<LRESULT>(state.brush.get());
}

// The statics cover the banner, so a right-click becomes the parent's WM_CONTEXTMENU (wParam is
// the child, lParam kept) and a left press drags the banner; everything else goes to the static's
// own procedure.
LRESULT CALLBACK banner_child_proc(HWND child, UINT msg, WPARAM wp, LPARAM lp) {
  HWND parent = GetParent(child);
  if (parent && (msg == WM_CONTEXTMENU || msg == WM_RBUTTONUP)) {
    SendMessageW(parent, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(child), lp);
    return 0;
  }
  if (parent && msg == WM_LBUTTONDOWN) {
    start_drag(parent);
    return 0;
  }
  return call_original_proc(child, msg, wp, lp);
}

LRESULT CALLBACK banner_window_proc(HWND banner, UINT msg, WPARAM wp, LPARAM lp) {
  // Null before WM_NCCREATE, on WM_NCCREATE itself, and after WM_NCDESTROY; these messages go to
  // DefWindowProcW.
  BannerState* state = window_state<BannerState>(banner, msg, lp);
  if (!state) return DefWindowProcW(banner, msg, wp, lp);

  switch (msg) {
    case WM_SIZE:
      layout_banner(banner, *state);
      return 0;
    // Reached after every user move or resize, including a drag started by start_drag.
    case WM_EXITSIZEMOVE:
      state->user_placed = true;
      layout_banner(banner, *state);
      return 0;
    case WM_GETMINMAXINFO: {
      // The smallest banner is the one for a text of width zero at the current DPI.
      Size min = window_size_for_client(banner_client_width(0, state->dpi), banner_client_height(state->dpi),
                                        state->dpi);
      reinterpret_cast<MINMAXINFO*>(lp)->ptMinTrackSize = POINT{min.width, min.height};
      return 0;
    }
    case WM_SETTINGCHANGE:
    case WM_SYSCOLORCHANGE:
    case WM_THEMECHANGED:
      // Rebuilds the look and its brush; break lets DefWindowProcW see the message too.
      follow_look_change(banner, state->look, state->brush);
      break;
    case WM_DPICHANGED: {
      // New fonts for the new DPI; a banner the user placed takes the rectangle Windows
      // suggests, the others are measured and centred again.
      state->dpi = LOWORD(wp);
      make_fonts(*state);
      if (state->user_placed) {
        // For WM_DPICHANGED, lp points at the rectangle Windows suggests for the new DPI.
        const RECT& r = *reinterpret_cast<const RECT*>(lp);
        SetWindowPos(banner, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      }
      refresh_banner(banner, *state);
      return 0;
    }
    case WM_ERASEBKGND:
      return fill_background(banner, reinterpret_cast<HDC>(wp), state->brush.get());
    case WM_CTLCOLORSTATIC:
      return colour_banner_static(reinterpret_cast<HDC>(wp), reinterpret_cast<HWND>(lp), *state);
    case WM_TIMER:
      // Other timer IDs fall through to DefWindowProcW.
      if (wp != timer_id::kBannerTick) break;
      tick(banner, *state);
      return 0;
    case WM_CONTEXTMENU:
    case WM_RBUTTONUP:
      show_context_menu(*state);
      return 0;
    case WM_LBUTTONDOWN:
      start_drag(banner);
      return 0;
    case WM_DESTROY:
      // Stopped first so no tick reaches a banner being destroyed; the state itself lives until
      // WM_NCDESTROY.
      KillTimer(banner, timer_id::kBannerTick);
      state->brush.reset();
      state->text_font.reset();
      state->dot_font.reset();
      return 0;
    case WM_NCDESTROY:
      // The state is deleted here and not touched again; break passes the message on to
      // DefWindowProcW.
      free_window_state(banner, state);
      break;
  }
  return DefWindowProcW(banner, msg, wp, lp);
}

// SS_NOTIFY by default, so the statics receive mouse input for banner_child_proc instead of
// letting clicks pass through; a control that fails to be made stays null and is not subclassed.
HWND make_child(HWND banner, std::string_view text, int id, DWORD style = SS_NOTIFY) {
  HWND child = create_static(banner, text, id, style);
  if (child) subclass_control(child, banner_child_proc);
  return child;
}

}  // namespace

void register_banner_class(HINSTANCE module) {
  // CS_HREDRAW repaints the whole banner when its width changes with the text.
  register_window_class(module, {kBannerClass, CS_HREDRAW | CS_DBLCLKS, banner_window_proc});
}

BannerState* banner_state(HWND banner) { return held_state<BannerState>(banner); }

// The state is complete before the window is made, because WM_NCCREATE takes it and later messages
// read its look and brush.
HWND create_banner(System& sys, HINSTANCE module, HWND owner) {
  auto owned = std::make_unique<BannerState>();
  owned->sys = &sys;
  owned->status = std::string(banner::kInitialStatus);
  owned->started_at = sys.clock.monotonic_now();
  owned->owner = owner;
  owned->look = read_window_look();
  owned->brush = create_brush(owned->look.background);

  HWND banner = create_window_with_state(kBannerExStyle, kBannerClass, L"Varo Remote Session", kFrameStyle, 0, 0,
                                         banner::kMinClientWidth, banner::kClientHeight, module, owned);
  // Whether creation failed before or after WM_NCCREATE, the state is freed once: by the window's
  // WM_NCDESTROY, or by `owned` on return.
  if (!banner) return nullptr;
  // `owned` is empty now; the state is reached through the window.
  BannerState& s = *banner_state(banner);
  // Fonts and sizes for the DPI of the monitor the banner is on.
  s.dpi = window_dpi(banner);
  s.dot = make_child(banner, banner::kDot, control_id::kBannerDot);
  // One line, cut with an ellipsis: a plain static wraps at a space, and the part of a long
  // text after the break (a long operator name whole) would fall below the control.
  s.text_label = make_child(banner, banner_text(s.status, s.operator_name), control_id::kBannerText,
                            SS_NOTIFY | SS_LEFTNOWORDWRAP | SS_ENDELLIPSIS);
  s.clock_label = make_child(banner, banner::kInitialClock, control_id::kBannerClock);
  // Fonts come after the children so that they can be set on them.
  make_fonts(s);
  // Sized and placed before it is shown, so it first appears at its final place.
  refresh_banner(banner, s);
  SetTimer(banner, timer_id::kBannerTick, timer_period_ms::kBannerTick, nullptr);
  ShowWindow(banner, SW_SHOWNOACTIVATE);
  return banner;
}

void refresh_banner(HWND banner, BannerState& state) {
  std::string text = banner_text(state.status, state.operator_name);
  set_text(state.text_label, text);
  if (!state.user_placed) {
    // The client width follows the measured text in the current font; e.g. an outer size of 2100
    // on a 1920-wide work area is cut to 1920, and SS_ENDELLIPSIS shortens the text.
    int client_width = banner_client_width(measure_text_width(state.text_font.get(), text), state.dpi);
    Size size = window_size_for_client(client_width, banner_client_height(state.dpi), state.dpi);
    RECT work = work_area(banner);
    size.width = std::min(size.width, static_cast<int>(work.right - work.left));
    Point at = centred_origin(work.left, work.top, work.right - work.left, 0, size.width, 0);
    // Horizontally centred by centred_origin, flush with the top of the work area of the banner's
    // monitor.
    SetWindowPos(banner, nullptr, at.x, work.top, size.width, size.height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Also runs for a user-placed banner, which the branch above does not move.
  layout_banner(banner, state);
}

void layout_banner(HWND banner, const BannerState& state) {
  Size client = client_size(banner);
  // Child rectangles depend only on the client size and the DPI.
  BannerLayout layout = layout_banner_children(client.width, client.height, state.dpi);
  move_child(state.dot, layout.dot);
  move_child(state.text_label, layout.text);
  move_child(state.clock_label, layout.clock);
}

}  // namespace varo::win
