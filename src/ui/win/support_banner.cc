#include "ui/win/support_banner.h"

#include "core/locations.h"
#include "install/enrollment.h"
#include "platform/win/win_system.h"
#include "ui/installer_window_model.h"
#include "ui/palette.h"
#include "ui/session_file.h"
#include "ui/support_banner_model.h"
#include "ui/win/window_controls.h"
#include "ui/win/window_state.h"

namespace varo::win {

namespace {

constexpr DWORD kBannerExStyle = 0x08000088;  // no activation, tool window (no taskbar button), topmost
constexpr DWORD kBannerStyle = 0x90040000;    // popup, visible, sizing border
constexpr DWORD kFrameStyle = WS_POPUP | WS_THICKFRAME;

SIZE window_size_for_client(int width, int height) {
  RECT r{0, 0, width, height};
  AdjustWindowRectEx(&r, kFrameStyle, FALSE, kBannerExStyle);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

void move_child(HWND child, const BannerRect& r) {
  if (child) MoveWindow(child, r.x, r.y, r.width, r.height, TRUE);
}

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
  TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, state.owner, nullptr);
  PostMessageW(state.owner, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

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
  state.blink = !state.blink;
  set_text(state.clock_label, format_elapsed(sys.clock.monotonic_now() - state.started_at));
  if (state.dot) InvalidateRect(state.dot, nullptr, TRUE);
  if (decision.refresh) {
    state.operator_name = std::move(now);
    refresh_banner(banner, state);
  }
}

LRESULT colour_banner_static(HDC dc, HWND control, const BannerState& state) {
  Rgb text = palette::kText;
  switch (GetDlgCtrlID(control)) {
    case banner::kTextId: text = palette::kAccent; break;
    case banner::kDotId: text = state.blink ? palette::kAccent : palette::kBannerDotOff; break;
    case banner::kClockId: text = palette::kSecondary; break;
  }
  SetTextColor(dc, colour(text));
  SetBkColor(dc, colour(palette::kBackground));
  return reinterpret_cast<LRESULT>(state.brush.get());
}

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
  BannerState* state = window_state<BannerState>(banner, msg, lp);
  if (!state) return DefWindowProcW(banner, msg, wp, lp);

  switch (msg) {
    case WM_SIZE:
      layout_banner(banner, *state);
      return 0;
    case WM_EXITSIZEMOVE:
      state->user_placed = true;
      layout_banner(banner, *state);
      return 0;
    case WM_GETMINMAXINFO: {
      SIZE min = window_size_for_client(banner::kMinClientWidth, banner::kClientHeight);
      reinterpret_cast<MINMAXINFO*>(lp)->ptMinTrackSize = POINT{min.cx, min.cy};
      return 0;
    }
    case WM_ERASEBKGND:
      return fill_background(banner, reinterpret_cast<HDC>(wp), state->brush.get());
    case WM_CTLCOLORSTATIC:
      return colour_banner_static(reinterpret_cast<HDC>(wp), reinterpret_cast<HWND>(lp), *state);
    case WM_TIMER:
      if (wp != banner::kTickTimer) break;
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
      KillTimer(banner, banner::kTickTimer);
      state->brush.reset();
      state->text_font.reset();
      state->dot_font.reset();
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(banner, GWLP_USERDATA, 0);
      delete state;
      break;
  }
  return DefWindowProcW(banner, msg, wp, lp);
}

HWND make_child(HWND banner, std::string_view text, int id, HFONT font, DWORD style = SS_NOTIFY) {
  HWND child = create_static(banner, text, 0, 0, 16, 16, id, style);
  if (!child) return nullptr;
  set_font(child, font);
  subclass_control(child, banner_child_proc);
  return child;
}

}  // namespace

void register_banner_class(HINSTANCE module) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_HREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = banner_window_proc;
  wc.hInstance = module;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kBannerClass;
  RegisterClassExW(&wc);
}

BannerState* banner_state(HWND banner) {
  return reinterpret_cast<BannerState*>(GetWindowLongPtrW(banner, GWLP_USERDATA));
}

HWND create_banner(System& sys, HINSTANCE module, HWND owner) {
  auto state = std::make_unique<BannerState>();
  state->sys = &sys;
  state->status = std::string(banner::kInitialStatus);
  state->started_at = sys.clock.monotonic_now();
  state->owner = owner;
  state->brush = create_brush(palette::kBackground);
  state->text_font = create_font(fonts::kSmallMonospace);
  state->dot_font = create_font(fonts::kBannerDot);

  HWND banner = CreateWindowExW(kBannerExStyle, kBannerClass, L"Varo Remote Session", kBannerStyle, 0, 0,
                                banner::kMinClientWidth, banner::kClientHeight, nullptr, nullptr, module,
                                state.get());
  if (!banner) return nullptr;
  // From here the window owns the state and frees it on WM_NCDESTROY.
  BannerState& s = *state.release();
  s.dot = make_child(banner, banner::kDot, banner::kDotId, s.dot_font.get());
  // One line, cut with an ellipsis: a plain static wraps at a space, and the part of a long
  // text after the break (a long operator name whole) would fall below the 16-pixel control.
  s.text_label = make_child(banner, banner_text(s.status, s.operator_name), banner::kTextId, s.text_font.get(),
                            SS_NOTIFY | SS_LEFTNOWORDWRAP | SS_ENDELLIPSIS);
  s.clock_label = make_child(banner, banner::kInitialClock, banner::kClockId, s.text_font.get());
  refresh_banner(banner, s);
  SetTimer(banner, banner::kTickTimer, banner::kTickPeriodMs, nullptr);
  ShowWindow(banner, SW_SHOWNOACTIVATE);
  return banner;
}

void refresh_banner(HWND banner, BannerState& state) {
  std::string text = banner_text(state.status, state.operator_name);
  set_text(state.text_label, text);
  if (!state.user_placed) {
    int client_width = banner_client_width(measure_text_width(state.text_font.get(), text));
    SIZE size = window_size_for_client(client_width, banner::kClientHeight);
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    Point at = centred_origin(work.left, work.top, work.right - work.left, 0, size.cx, 0);
    SetWindowPos(banner, nullptr, at.x, work.top, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  layout_banner(banner, state);
}

void layout_banner(HWND banner, const BannerState& state) {
  RECT r{};
  GetClientRect(banner, &r);
  BannerLayout layout = layout_banner_children(r.right - r.left, r.bottom - r.top);
  move_child(state.dot, layout.dot);
  move_child(state.text_label, layout.text);
  move_child(state.clock_label, layout.clock);
}

}  // namespace varo::win
