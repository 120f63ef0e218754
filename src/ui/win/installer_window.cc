#include "ui/win/installer_window.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/win/win_system.h"
#include "ui/win/progress_display.h"
#include "ui/win/window_controls.h"
#include "ui/win/window_drawing.h"

namespace varo::win {

namespace {

constexpr wchar_t kWindowClass[] = L"VaroInstallerWindow";
constexpr DWORD kWindowStyle = 0x00CA0000;  // caption, system menu, minimize box: fixed size

InstallerWindowState* state_of(HWND window) {
  return reinterpret_cast<InstallerWindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void quit_or_end_session(HWND window, InstallerWindowState& state, CloseAction action) {
  if (action == CloseAction::Quit) PostQuitMessage(static_cast<int>(state.model.exit_code));
  if (action == CloseAction::EndSupportSession) state.support->end_support_session(window, state);
}

void release_window_resources(InstallerWindowState& state, HWND window) {
  if (state.banner) {
    state.support->destroy_banner(state.banner);
    state.banner = nullptr;
  }
  KillTimer(window, kStatusDotTimer);
  state.background_brush.reset();
  state.terminal_brush.reset();
  state.muted_brush.reset();
  state.accent_brush.reset();
  state.interface_font.reset();
  state.wordmark_font.reset();
  state.small_monospace_font.reset();
  state.monospace_font.reset();
}

LRESULT CALLBACK installer_window_proc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(window, msg, wp, lp);
  }
  InstallerWindowState* state = state_of(window);
  if (!state) return DefWindowProcW(window, msg, wp, lp);

  switch (msg) {
    case WM_CREATE:
      if (!state->model.support_look) SetTimer(window, kStatusDotTimer, kStatusDotPeriodMs, nullptr);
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
    case WM_TIMER:
      if (wp != kStatusDotTimer) break;
      blink_status_dot(*state);
      return 0;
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
      // The runner owns the state; the window only stops borrowing it.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      break;
  }
  return DefWindowProcW(window, msg, wp, lp);
}

void register_installer_class(HINSTANCE module) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_VREDRAW | CS_HREDRAW;
  wc.lpfnWndProc = installer_window_proc;
  wc.hInstance = module;
  wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hIconSm = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kWindowClass;
  // A second runner in one process finds the class registered already; that is fine.
  RegisterClassExW(&wc);
}

void create_install_look_controls(HWND window, InstallerWindowState& state, const InstallerWindowTexts& texts) {
  HWND wordmark = create_static(window, "VARO", 20, 20, 660, 30, control_id::kWordmark);
  set_font(wordmark, state.wordmark_font.get());
  create_static(window, "", 20, 54, 660, 2, control_id::kRule);
  set_font(create_static(window, texts.subtitle, 20, 64, 660, 16, control_id::kSubtitle),
           state.small_monospace_font.get());
  set_font(create_static(window, texts.header_line, 20, 84, 660, 18, control_id::kHeaderLine),
           state.interface_font.get());
  state.log_view = create_log_view(window);
  set_font(state.log_view, state.small_monospace_font.get());
  state.status_dot = create_static(window, "\u25CF", 20, 474, 14, 16, control_id::kStatusDot);
  set_font(state.status_dot, state.monospace_font.get());
  state.status_label = create_static(window, kInitialStatus, 38, 472, 512, 20, control_id::kStatusLine);
  set_font(state.status_label, state.monospace_font.get());
  state.close_button = create_close_button(window);
  set_font(state.close_button, state.interface_font.get());
  if (state.close_button) EnableWindow(state.close_button, FALSE);
}

void centre_on_work_area(HWND window) {
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  Point at = centred_origin(work.left, work.top, work.right - work.left, work.bottom - work.top, kWindowWidth,
                            kWindowHeight);
  SetWindowPos(window, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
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

uint32_t run_message_loop(const InstallerWindowState& state) {
  MSG msg{};
  BOOL got;
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
    if (got == -1) return window_exit_status(state.model, std::nullopt);
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return window_exit_status(state.model, static_cast<uint64_t>(msg.wParam));
}

void make_brushes_and_fonts(InstallerWindowState& state) {
  state.background_brush = create_brush(palette::kBackground);
  state.terminal_brush = create_brush(palette::kTerminal);
  state.muted_brush = create_brush(palette::kMuted);
  state.accent_brush = create_brush(palette::kAccent);
  state.interface_font = create_font(fonts::kInterface);
  state.wordmark_font = create_font(fonts::kWordmark);
  state.small_monospace_font = create_font(fonts::kSmallMonospace);
  state.monospace_font = create_font(fonts::kMonospace);
}

}  // namespace

int run_installer_window(const std::optional<std::string>& server_url, const std::string& detail,
                         WindowWorker worker, SupportLook& support) {
  HINSTANCE module = GetModuleHandleW(nullptr);
  register_installer_class(module);
  support.register_classes(module);
  InstallerWindowTexts texts = installer_window_texts(server_url, detail);

  auto queue = std::make_shared<UiEventQueue>();
  auto state = std::make_unique<InstallerWindowState>();
  state->queue = queue;
  state->support = &support;
  state->model = initial_window_model(!server_url.has_value());
  make_brushes_and_fonts(*state);

  HWND window = CreateWindowExW(0, kWindowClass, to_wide(texts.title).c_str(), kWindowStyle, CW_USEDEFAULT,
                                CW_USEDEFAULT, kWindowWidth, kWindowHeight, nullptr, nullptr, module, state.get());
  if (!window) return 1;
  // Written before the worker exists and never changed, so the worker reads it without a lock.
  queue->set_window_notify([window] { PostMessageW(window, kUiEventMessage, 0, 0); });

  if (state->model.support_look) {
    state->banner = support.create_banner(module, window);
  } else {
    create_install_look_controls(window, *state, texts);
    centre_on_work_area(window);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
  }

  start_worker(std::move(worker), queue);
  uint32_t status = run_message_loop(*state);
  // Destroyed here, while the state it borrows still lives; a worker still posting to it
  // only sees its posts fail.
  DestroyWindow(window);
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
