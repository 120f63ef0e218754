// Colours, fonts and the controls of the dark look, shared by the installer window and the
// support banner.
#pragma once

#include <windows.h>

#include <string_view>

#include "platform/win/scoped_gdi.h"
#include "ui/dpi.h"
#include "ui/palette.h"

namespace varo::win {

constexpr COLORREF colour(Rgb c) { return RGB(c.r, c.g, c.b); }

// The font of `spec` for a monitor of `dpi`.
ScopedFont create_font(const FontSpec& spec, unsigned dpi);
ScopedBrush create_brush(Rgb c);
// WM_ERASEBKGND of the dark look: the whole client area in `brush`; the message's result.
LRESULT fill_background(HWND window, HDC dc, HBRUSH brush);

// Controls are made empty-sized; their window's layout places them for its DPI.
HWND create_static(HWND parent, std::string_view text, int id, DWORD extra_style = 0);
HWND create_log_view(HWND parent);
HWND create_close_button(HWND parent);
void set_font(HWND control, HFONT font);
void set_text(HWND window, std::string_view text);

// The width of the text in pixels when drawn in `font` on the screen.
int measure_text_width(HFONT font, std::string_view text);

// Subclassing keeps the previous procedure in the control's property VaroOrigProc.
void subclass_control(HWND control, WNDPROC proc);
LRESULT call_original_proc(HWND control, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace varo::win
