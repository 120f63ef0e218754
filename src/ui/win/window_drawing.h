// How the installer window paints: the colours of its controls, the
// owner-drawn Close button and the blinking status dot.
#pragma once

#include <windows.h>

#include "ui/win/installer_window_state.h"

namespace varo::win {

LRESULT colour_static(HDC dc, HWND control, const InstallerWindowState& state);
LRESULT colour_edit(HDC dc, const InstallerWindowState& state);
LRESULT draw_close_button(const DRAWITEMSTRUCT& item, const InstallerWindowState& state);
void blink_status_dot(InstallerWindowState& state);

}  // namespace varo::win
