// The window side of a run's progress: applies the worker's queued events to the controls.
#pragma once

#include <windows.h>

#include "ui/win/installer_window_state.h"

namespace varo::win {

inline constexpr UINT kUiEventMessage = WM_APP + 1;

// The handler of WM_APP+1: takes every queued event and applies them in order.
LRESULT drain_ui_events(HWND window, InstallerWindowState& state);

}  // namespace varo::win
