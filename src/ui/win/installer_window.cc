#include "ui/win/installer_window.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include <objbase.h>

#include "platform/win/win_system.h"
#include "ui/win/progress_display.h"
#include "ui/win/window_base.h"
#include "ui/win/window_controls.h"
#include "ui/win/window_drawing.h"
#include "ui/win/window_look.h"

namespace varo::win {

namespace {

constexpr wchar_t kWindowClass[] = L"VaroInstallerWindow";
// No sizing border and no maximize box: the window keeps the size of its layout.
constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
static_assert(kWindowStyle == 0x00CA0000);
constexpr DWORD kWindowExStyle = 0;

void quit_or_end_session(HWND window, InstallerWindowState& state, CloseAction action) {
  if (action == CloseAction::Quit) PostQuitMessage(static_cast<int>(state.model.exit_code));
  if (action == CloseAction::EndSupportSession) state.support->end_support_session(window, state);
}

void release_window_resources(InstallerWindowState& state, HWND window) {
  state.accessibility.clear();
  if (state.banner) {
    state.support->destroy_banner(state.banner);
    state.banner = nullptr;
  }
  KillTimer(window, timer_id::kStatusDot);
  state.background_brush.reset();
  state.terminal_brush.reset();
  state.muted_brush.reset();
  state.accent_brush.reset();
  state.interface_font.reset();
  state.wordmark_font.reset();
  state.small_monospace_font.reset();
  state.monospace_font.reset();
}

void make_brushes(InstallerWindowState& state) {
  state.background_brush = create_brush(state.look.background);
  state.terminal_brush = create_brush(state.look.terminal);
  state.muted_brush = create_brush(state.look.muted);
  state.accent_brush = create_brush(state.look.rule);
}

// The four fonts for `dpi`, handed to the controls before the old ones are deleted.
void make_fonts(InstallerWindowState& state, unsigned dpi) {
  state.dpi = dpi;
  ScopedFont interface_font = create_font(fonts::kInterface, dpi);
  ScopedFont wordmark_font = create_font(fonts::kWordmark, dpi);
  ScopedFont small_monospace_font = create_font(fonts::kSmallMonospace, dpi);
  ScopedFont monospace_font = create_font(fonts::kMonospace, dpi);
  set_font(state.wordmark, wordmark_font.get());
  set_font(state.subtitle, small_monospace_font.get());
  set_font(state.header_line, interface_font.get());
  set_font(state.log_view, small_monospace_font.get());
  set_font(state.status_dot, monospace_font.get());
  set_font(state.status_label, monospace_font.get());
  set_font(state.close_button, interface_font.get());
  state.interface_font = std::move(interface_font);
  state.wordmark_font = std::move(wordmark_font);
  state.small_monospace_font = std::move(small_monospace_font);
  state.monospace_font = std::move(monospace_font);
}

// The controls where the layout for the window's DPI and its client area puts them. A client
// area smaller than the design's (the window was clamped to the work area) shortens the terminal
// view.
void layout_install_look(HWND window, const InstallerWindowState& state) {
  Size design = installer_client_size(state.dpi, frame_size(kWindowStyle, kWindowExStyle, kBaseDpi));
  Size client = client_size(window);
  InstallerLayout layout =
      layout_installer_window(state.dpi, {design.width - client.width, design.height - client.height});
  move_control(state.wordmark, layout.wordmark);
  move_control(state.rule, layout.rule);
  move_control(state.subtitle, layout.subtitle);
  move_control(state.header_line, layout.header_line);
  move_control(state.log_view, layout.log_view);
  move_control(state.status_dot, layout.status_dot);
  move_control(state.status_label, layout.status_line);
  move_control(state.close_button, layout.close_button);
}

// The window's size for its DPI, at most the work area, centred on the work area.
void size_and_centre(HWND window, const InstallerWindowState& state) {
  RECT work = work_area(window);
  Size size = installer_window_size(state.dpi, frame_size(kWindowStyle, kWindowExStyle, kBaseDpi),
                                    frame_size(kWindowStyle, kWindowExStyle, state.dpi), size_of(work));
  Point at = centred_origin(work.left, work.top, work.right - work.left, work.bottom - work.top, size.width,
                            size.height);
  SetWindowPos(window, nullptr, at.x, at.y, size.width, size.height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// WM_DPICHANGED: Windows suggests the rectangle for the new DPI; it is taken, kept inside the
// new monitor's work area, and everything is laid out again with fonts for that DPI.
void change_dpi(HWND window, InstallerWindowState& state, unsigned dpi, const RECT& suggested) {
  make_fonts(state, dpi);
  RECT work = work_area(suggested);
  Size size = size_of(suggested);
  size.width = std::min(size.width, static_cast<int>(work.right - work.left));
  size.height = std::min(size.height, static_cast<int>(work.bottom - work.top));
  int x = std::clamp(static_cast<int>(suggested.left), static_cast<int>(work.left),
                     static_cast<int>(work.right) - size.width);
  int y = std::clamp(static_cast<int>(suggested.top), static_cast<int>(work.top),
                     static_cast<int>(work.bottom) - size.height);
  SetWindowPos(window, nullptr, x, y, size.width, size.height, SWP_NOZORDER | SWP_NOACTIVATE);
  if (!state.model.support_look) layout_install_look(window, state);
  InvalidateRect(window, nullptr, TRUE);
}

WindowKey window_key(WPARAM vk) {
  switch (vk) {
    case VK_TAB: return WindowKey::Tab;
    case VK_RETURN: return WindowKey::Enter;
    case VK_ESCAPE: return WindowKey::Escape;
    default: return WindowKey::Other;
  }
}

// Tab, Enter and Escape for the window and its controls, answered before TranslateMessage so
// that no control also gets them as characters. True when the key was taken.
bool take_window_key(HWND window, InstallerWindowState& state, const MSG& msg) {
  if (msg.message != WM_KEYDOWN || (msg.hwnd != window && !IsChild(window, msg.hwnd))) return false;
  KeyAction action =
      key_action(state.model, window_key(msg.wParam), GetKeyState(VK_SHIFT) < 0, GetKeyState(VK_CONTROL) < 0);
  switch (action) {
    case KeyAction::None:
      return false;
    case KeyAction::FocusNext:
    case KeyAction::FocusPrevious: {
      HWND from = GetFocus();
      if (from && !IsChild(window, from)) from = nullptr;
      if (HWND next = GetNextDlgTabItem(window, from, action == KeyAction::FocusPrevious)) SetFocus(next);
      // The user is on the keyboard now: focus rectangles are shown from here on.
      SendMessageW(window, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
      return true;
    }
    case KeyAction::Close:
      quit_or_end_session(window, state, close_request_action(state.model));
      return true;
  }
  return false;
}

LRESULT CALLBACK installer_window_proc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  InstallerWindowState* state = window_state<InstallerWindowState>(window, msg, lp);
  if (!state) return DefWindowProcW(window, msg, wp, lp);

  switch (msg) {
    case WM_CREATE:
      if (!state->model.support_look) SetTimer(window, timer_id::kStatusDot, timer_period_ms::kStatusDot, nullptr);
      return 0;
    case WM_CLOSE:
      // Refused while the install runs: the close box, Alt+F4 and the system menu do nothing.
      quit_or_end_session(window, *state, close_request_action(state->model));
      return 0;
    case WM_COMMAND: {
      CloseAction action = command_action(state->model, LOWORD(wp));
      if (action == CloseAction::Default) break;
      quit_or_end_session(window, *state, action);
      return 0;
    }
    case WM_ACTIVATE:
      // As a dialog does: the control that had the focus gets it back when the window does.
      if (LOWORD(wp) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus && IsChild(window, focus)) state->focus = focus;
      } else if (state->focus && IsWindowEnabled(state->focus)) {
        SetFocus(state->focus);
        return 0;
      }
      break;
    case WM_TIMER:
      if (wp != timer_id::kStatusDot) break;
      blink_status_dot(*state);
      return 0;
    case WM_DPICHANGED:
      change_dpi(window, *state, LOWORD(wp), *reinterpret_cast<const RECT*>(lp));
      return 0;
    case WM_SETTINGCHANGE:
    case WM_SYSCOLORCHANGE:
    case WM_THEMECHANGED:
      // High contrast turned on or off, or another colour scheme: drawn again in the new look.
      state->look = read_window_look();
      make_brushes(*state);
      theme_scroll_bars(state->log_view, state->look);
      RedrawWindow(window, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_FRAME | RDW_ALLCHILDREN);
      break;
    case WM_ERASEBKGND:
      return fill_background(window, reinterpret_cast<HDC>(wp), state->background_brush.get());
    case WM_CTLCOLORSTATIC:
      return colour_static(reinterpret_cast<HDC>(wp), reinterpret_cast<HWND>(lp), *state);
    case WM_CTLCOLOREDIT:
      return colour_edit(reinterpret_cast<HDC>(wp), *state);
    case WM_DRAWITEM:
      return draw_close_button(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp), *state);
    case kUiEventMessage:
      return drain_ui_events(window, *state);
    case kSessionEndMessage:
      state->support->session_end_finished(window, *state, wp);
      return 0;
    case WM_DESTROY:
      release_window_resources(*state, window);
      return 0;
    case WM_NCDESTROY:
      free_window_state(window, state);
      break;
  }
  return DefWindowProcW(window, msg, wp, lp);
}

void create_install_look_controls(HWND window, InstallerWindowState& state, const InstallerWindowTexts& texts) {
  state.wordmark = create_static(window, "VARO", control_id::kWordmark);
  state.rule = create_static(window, "", control_id::kRule);
  state.subtitle = create_static(window, texts.subtitle, control_id::kSubtitle);
  state.header_line = create_static(window, texts.header_line, control_id::kHeaderLine);
  state.log_view = create_log_view(window);
  state.status_dot = create_static(window, "\u25CF", control_id::kStatusDot);
  state.status_label = create_static(window, kInitialStatus, control_id::kStatusLine);
  state.close_button = create_close_button(window);
  if (state.close_button) EnableWindow(state.close_button, FALSE);
  // The status line is read out whenever it changes (progress_display.cc raises the event).
  state.accessibility.polite_live_region(state.status_label);
  state.accessibility.name(state.close_button, L"Close");
  state.accessibility.name(state.log_view, L"Installation log");
  theme_scroll_bars(state.log_view, state.look);
  make_fonts(state, state.dpi);
  layout_install_look(window, state);
}

void start_worker(WindowWorker worker, SharedUiEventQueue share) {
  try {
    // Detached: the window may outlive it, and it may outlive the window (the process ends).
    std::thread([worker = std::move(worker), share = std::move(share)]() mutable { worker(std::move(share)); })
        .detach();
  } catch (const std::system_error&) {
    // No worker means no install and no way for the window ever to become closable.
    std::abort();
  }
}

uint32_t run_message_loop(HWND window) {
  MSG msg{};
  BOOL got;
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
    InstallerWindowState* state = held_state<InstallerWindowState>(window);
    if (got == -1) return state ? window_exit_status(state->model, std::nullopt) : 1;
    if (state && take_window_key(window, *state, msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  InstallerWindowState* state = held_state<InstallerWindowState>(window);
  return state ? window_exit_status(state->model, static_cast<uint64_t>(msg.wParam))
               : static_cast<uint32_t>(msg.wParam);
}

}  // namespace

int run_installer_window(const std::optional<std::string>& server_url, const std::string& detail,
                         WindowWorker worker, SupportLook& support) {
  HINSTANCE module = GetModuleHandleW(nullptr);
  // The window thread talks to the accessibility service through COM; without COM the controls
  // keep the names of their texts.
  const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  register_window_class(module, {kWindowClass, CS_VREDRAW | CS_HREDRAW, installer_window_proc, true});
  support.register_classes(module);
  InstallerWindowTexts texts = installer_window_texts(server_url, detail);

  auto queue = std::make_shared<UiEventQueue>();
  auto owned = std::make_unique<InstallerWindowState>();
  owned->queue = queue;
  owned->support = &support;
  owned->model = initial_window_model(!server_url.has_value());
  owned->look = read_window_look();
  make_brushes(*owned);

  HWND window = create_window_with_state(kWindowExStyle, kWindowClass, to_wide(texts.title).c_str(), kWindowStyle,
                                         CW_USEDEFAULT, CW_USEDEFAULT, kWindowSize.width, kWindowSize.height, module,
                                         owned);
  if (!window) {
    if (com) CoUninitialize();
    return 1;
  }
  InstallerWindowState& state = *held_state<InstallerWindowState>(window);
  // Written before the worker exists and never changed, so the worker reads it without a lock.
  queue->set_window_notify([window] { PostMessageW(window, kUiEventMessage, 0, 0); });

  // The fonts and the layout are made for the DPI of the monitor the window is on.
  state.dpi = window_dpi(window);
  if (state.model.support_look) {
    state.banner = support.create_banner(module, window);
  } else {
    size_and_centre(window, state);
    create_install_look_controls(window, state, texts);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
  }

  start_worker(std::move(worker), queue);
  uint32_t status = run_message_loop(window);
  // Destroyed here: its WM_NCDESTROY frees the state (the queue share with it); a worker still
  // posting to it only sees its posts fail.
  DestroyWindow(window);
  if (com) CoUninitialize();
  return static_cast<int>(status);
}

namespace {

class NoSupportBanner final : public SupportLook {
 public:
  void register_classes(HINSTANCE) override {}
  HWND create_banner(HINSTANCE, HWND) override { return nullptr; }
  void show_status(HWND, const std::string&) override {}
  void show_operator(HWND, const std::optional<std::string>&) override {}
  void destroy_banner(HWND banner) override { DestroyWindow(banner); }
  void end_support_session(HWND, InstallerWindowState&) override { PostQuitMessage(0); }
  void session_end_finished(HWND, InstallerWindowState&, WPARAM) override {}
};

}  // namespace

SupportLook& no_support_banner() {
  static NoSupportBanner none;
  return none;
}

}  // namespace varo::win
