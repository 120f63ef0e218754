// The look the windows draw with, read from Windows: high contrast and its system colours, and
// the theme of the terminal view's scroll bars.
#pragma once

#include <windows.h>

#include "platform/win/scoped_gdi.h"
#include "ui/look.h"

namespace varo::win {

// Read again on WM_SETTINGCHANGE (high contrast turned on or off), WM_SYSCOLORCHANGE (another
// scheme) and WM_THEMECHANGED.
Look read_window_look();

// WM_SETTINGCHANGE, WM_SYSCOLORCHANGE or WM_THEMECHANGED for a window drawn on one background
// brush (the banner, the toast): the look read again, the brush made again, all drawn again.
void follow_look_change(HWND window, Look& look, ScopedBrush& background);

// Wine never reports high contrast (its SPI_GETHIGHCONTRAST always answers off); the test bed's
// probe turns this on to see the windows drawn with the system colours all the same.
void force_high_contrast_for_testing(bool on);

// Dark scroll bars on the terminal view where Windows has them (use_dark_scroll_bars), the
// system's own otherwise.
void theme_scroll_bars(HWND view, const Look& look);

}  // namespace varo::win
