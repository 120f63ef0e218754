/*
 * Reads Windows' display settings and turns them into a Look through window_look. The inputs are
 * the high-contrast state, seven system colours and the real OS version for scroll-bar theming. A
 * process-wide atomic flag can force high contrast on for tests. follow_look_change re-reads the
 * look, rebuilds the window's background brush and redraws the window with all of its children.
 */
#include "ui/win/window_look.h"

#include <uxtheme.h>

#include <atomic>

namespace varo::win {

namespace {

// Set only through force_high_contrast_for_testing. It is atomic because it may be written from a
// different thread than the one that reads the look.
std::atomic<bool> g_forced_high_contrast{false};

Rgb system_colour(int index) {
  COLORREF c = GetSysColor(index);
  return Rgb{GetRValue(c), GetGValue(c), GetBValue(c)};
}

bool high_contrast_on() {
  if (g_forced_high_contrast) return true;
  HIGHCONTRASTW hc{};
  hc.cbSize = sizeof(hc);
  // If SystemParametersInfoW fails, the result is high contrast off.
  return SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(hc), &hc, 0) && (hc.dwFlags & HCF_HIGHCONTRASTON);
}

// RtlGetVersion tells the real version; GetVersionExW answers what the manifest declares.
WindowsVersion windows_version() {
  struct OsVersionInfo {
    // The size field is filled in with the struct's own size before the call, as RtlGetVersion
    // expects.
    ULONG size, major, minor, build, platform;
    WCHAR service_pack[128];
  } info{sizeof(OsVersionInfo), 0, 0, 0, 0, {}};
  using RtlGetVersionFn = LONG(WINAPI*)(OsVersionInfo*);
  static HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
  // An unavailable or failing call yields a default WindowsVersion.
  if (!get || get(&info) != 0) return {};
  return {info.major, info.minor, info.build};
}

}  // namespace

Look read_window_look() {
  SystemColours sys{system_colour(COLOR_WINDOW),     system_colour(COLOR_WINDOWTEXT), system_colour(COLOR_HIGHLIGHT),
                    system_colour(COLOR_HIGHLIGHTTEXT), system_colour(COLOR_BTNFACE),  system_colour(COLOR_BTNTEXT),
                    system_colour(COLOR_GRAYTEXT)};
  return window_look(high_contrast_on(), sys);
}

void follow_look_change(HWND window, Look& look, ScopedBrush& background) {
  look = read_window_look();
  background = ScopedBrush(CreateSolidBrush(RGB(look.background.r, look.background.g, look.background.b)));
  // RDW_ALLCHILDREN makes every child control ask for its colours again with the new look.
  RedrawWindow(window, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_ALLCHILDREN);
}

void force_high_contrast_for_testing(bool on) { g_forced_high_contrast = on; }

void theme_scroll_bars(HWND view, const Look& look) {
  if (!view) return;
  // The version is read once per process, on the first call.
  static const WindowsVersion version = windows_version();
  // A null theme name takes the control back to the system's own theme.
  SetWindowTheme(view, use_dark_scroll_bars(version, look.high_contrast) ? L"DarkMode_Explorer" : nullptr, nullptr);
}

}  // namespace varo::win
