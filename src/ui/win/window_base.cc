/*
 * Window helpers shared by the installer window, the banner and the toast: class registration, the
 * DPI a window uses, outer sizes from client sizes, work areas and control moves. The per-monitor
 * DPI calls are looked up in user32 at run time; each lookup is kept in a function-local static,
 * and when the call is absent the code falls back to the system DPI or to AdjustWindowRectEx.
 */
#include "ui/win/window_base.h"

namespace varo::win {

namespace {

// Calls of Windows 10 1607 and later, looked up at run time: an import of them would keep the
// program from starting at all on an older system.
template <class Fn>
Fn user32_call(const char* name) {
  // Looked up once per process; each function type Fn gets its own cached pointer, and a null
  // module makes every lookup null.
  static HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

unsigned system_dpi() {
  HDC screen = GetDC(nullptr);
  int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  // Falls back to kBaseDpi when no screen DC is available or it reports zero.
  return dpi > 0 ? static_cast<unsigned>(dpi) : kBaseDpi;
}

RECT monitor_work_area(HMONITOR monitor) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (monitor && GetMonitorInfoW(monitor, &info)) return info.rcWork;
  // Without monitor information, SPI_GETWORKAREA fills the rectangle; if that fails, it stays the
  // primary screen's size.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  return work;
}

}  // namespace

void register_window_class(HINSTANCE module, const WindowClass& cls) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = cls.style;
  wc.lpfnWndProc = cls.proc;
  wc.hInstance = module;
  if (cls.application_icon) {
    wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.hIconSm = LoadIconW(nullptr, IDI_APPLICATION);
  }
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = cls.name;
  RegisterClassExW(&wc);
}

unsigned window_dpi(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static auto get_dpi_for_window = user32_call<GetDpiForWindowFn>("GetDpiForWindow");
  if (get_dpi_for_window && window) {
    // A zero result also falls back to the system DPI.
    if (UINT dpi = get_dpi_for_window(window)) return dpi;
  }
  return system_dpi();
}

Size outer_size(Size client, DWORD style, DWORD ex_style, unsigned dpi) {
  using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static auto adjust_for_dpi = user32_call<AdjustForDpiFn>("AdjustWindowRectExForDpi");
  RECT r{0, 0, client.width, client.height};
  // The fallback measures the frame at the system DPI rather than at `dpi`.
  if (!adjust_for_dpi || !adjust_for_dpi(&r, style, FALSE, ex_style, dpi)) AdjustWindowRectEx(&r, style, FALSE, ex_style);
  return size_of(r);
}

// A 0×0 client leaves just what the frame adds.
Size frame_size(DWORD style, DWORD ex_style, unsigned dpi) { return outer_size({0, 0}, style, ex_style, dpi); }

RECT work_area(HWND window) { return monitor_work_area(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY)); }

RECT work_area(const RECT& rect) { return monitor_work_area(MonitorFromRect(&rect, MONITOR_DEFAULTTONEAREST)); }

Size client_size(HWND window) {
  RECT r{};
  GetClientRect(window, &r);
  return size_of(r);
}

void move_control(HWND control, const ControlRect& r) {
  // Null controls are skipped; TRUE repaints the control at its new place.
  if (control) MoveWindow(control, r.x, r.y, r.width, r.height, TRUE);
}

}  // namespace varo::win
