// What the installer window, the banner and the toast share as windows: how a window's state is
// attached and owned, the class registration, the DPI a window is laid out for, and the work
// area it is placed in.
#pragma once

#include <windows.h>

#include <memory>

#include "ui/dpi.h"

namespace varo::win {

// One ownership rule for the three windows: the creator makes the state and hands it to
// CreateWindowExW; the window takes it on WM_NCCREATE and frees it on WM_NCDESTROY. A creation
// that fails after WM_NCCREATE has run sends WM_NCDESTROY too, so the state is freed exactly once
// whichever way creation goes: the creator's holder is empty once the window has taken it.
template <class State>
HWND create_window_with_state(DWORD ex_style, const wchar_t* cls, const wchar_t* title, DWORD style, int x, int y,
                              int width, int height, HINSTANCE module, std::unique_ptr<State>& state) {
  return CreateWindowExW(ex_style, cls, title, style, x, y, width, height, nullptr, nullptr, module, &state);
}

// The state of `window` for this message: taken on WM_NCCREATE (null is returned then, so that
// the message goes on to DefWindowProcW), borrowed by every later message, freed after
// WM_NCDESTROY by `on_ncdestroy`. Null whenever no state is held.
template <class State>
State* window_state(HWND window, UINT msg, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* holder = static_cast<std::unique_ptr<State>*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(holder->release()));
    return nullptr;
  }
  return reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// The state held by `window` outside its procedure (null when it holds none).
template <class State>
State* held_state(HWND window) {
  return reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// WM_NCDESTROY: the window lets go of its state and frees it.
template <class State>
void free_window_state(HWND window, State* state) {
  SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  delete state;
}

struct WindowClass {
  const wchar_t* name;
  UINT style;
  WNDPROC proc;
  bool application_icon = false;
};
// Registered once per process; a second runner finds the class there already, which is fine.
void register_window_class(HINSTANCE module, const WindowClass& cls);

// The DPI `window` is laid out for: its monitor's on Windows 10 1607 and later, the system DPI
// before.
unsigned window_dpi(HWND window);

// The outer size that a client area of `client` takes with these styles at `dpi`.
Size outer_size(Size client, DWORD style, DWORD ex_style, unsigned dpi);
// How much the frame adds to the client area at `dpi`.
Size frame_size(DWORD style, DWORD ex_style, unsigned dpi);

// The work area (the screen less the taskbar) of the monitor `window` is on, the primary one
// when it is on none.
RECT work_area(HWND window);
// The work area of the monitor nearest to `rect`.
RECT work_area(const RECT& rect);

inline Size size_of(const RECT& r) { return Size{r.right - r.left, r.bottom - r.top}; }
Size client_size(HWND window);

void move_control(HWND control, const ControlRect& r);

}  // namespace varo::win
