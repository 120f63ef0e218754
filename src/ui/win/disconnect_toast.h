// The "Disconnected from the matrix" toast shown when the user ends a support session. It lives
// 4.5 s; its end quits the run with status 0.
#pragma once

#include <windows.h>

namespace varo::win {

inline constexpr wchar_t kToastClass[] = L"VaroToastWindow";

void register_toast_class(HINSTANCE module);
// Shows the toast at the top centre of the work area without taking the focus. When it cannot
// be made the run quits at once.
void show_disconnect_toast(HINSTANCE module);

}  // namespace varo::win
