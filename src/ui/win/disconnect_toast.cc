#include "ui/win/disconnect_toast.h"

#include <memory>
#include <string_view>

#include "platform/win/scoped_handle.h"
#include "ui/installer_window_model.h"
#include "ui/palette.h"
#include "ui/win/window_controls.h"
#include "ui/win/window_state.h"

namespace varo::win {

namespace {

constexpr DWORD kToastExStyle = 0x08000088;  // no activation, tool window, topmost
constexpr DWORD kToastStyle = 0x90000000;    // popup, visible, no border
constexpr std::string_view kToastText = "Disconnected from the matrix";
constexpr int kToastTextId = 1016;

struct ToastState {
  ScopedBrush brush;
  ScopedFont font;
};

LRESULT CALLBACK toast_window_proc(HWND toast, UINT msg, WPARAM wp, LPARAM lp) {
  ToastState* state = window_state<ToastState>(toast, msg, lp);
  if (!state) return DefWindowProcW(toast, msg, wp, lp);

  switch (msg) {
    case WM_TIMER:
      if (wp != kToastTimer) break;
      KillTimer(toast, kToastTimer);
      DestroyWindow(toast);
      return 0;
    case WM_DESTROY:
      KillTimer(toast, kToastTimer);
      state->brush.reset();
      state->font.reset();
      // The first toast to go ends the run.
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(toast, GWLP_USERDATA, 0);
      delete state;
      break;
    case WM_ERASEBKGND:
      return fill_background(toast, reinterpret_cast<HDC>(wp), state->brush.get());
    case WM_CTLCOLORSTATIC:
      SetTextColor(reinterpret_cast<HDC>(wp), colour(palette::kAccent));
      SetBkColor(reinterpret_cast<HDC>(wp), colour(palette::kBackground));
      return reinterpret_cast<LRESULT>(state->brush.get());
  }
  return DefWindowProcW(toast, msg, wp, lp);
}

}  // namespace

void register_toast_class(HINSTANCE module) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_HREDRAW;
  wc.lpfnWndProc = toast_window_proc;
  wc.hInstance = module;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kToastClass;
  RegisterClassExW(&wc);
}

void show_disconnect_toast(HINSTANCE module) {
  auto state = std::make_unique<ToastState>();
  state->brush = create_brush(palette::kBackground);
  state->font = create_font(fonts::kSmallMonospace);
  const int w = measure_text_width(state->font.get(), kToastText);

  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  Point at = centred_origin(work.left, work.top, work.right - work.left, 0, w + 36, 0);
  HWND toast = CreateWindowExW(kToastExStyle, kToastClass, L"Varo", kToastStyle, at.x, work.top, w + 36, 32, nullptr,
                               nullptr, module, state.get());
  if (!toast) {
    PostQuitMessage(0);
    return;
  }
  // The window frees the state on WM_NCDESTROY from here on.
  ToastState& s = *state.release();
  set_font(create_static(toast, kToastText, 16, 8, w + 4, 16, kToastTextId), s.font.get());
  SetTimer(toast, kToastTimer, kToastLifetimeMs, nullptr);
  ShowWindow(toast, SW_SHOWNOACTIVATE);
}

}  // namespace varo::win
