// A window's state record in its user-data slot: stored from the creation parameter on
// WM_NCCREATE, borrowed by every later message.
#pragma once

#include <windows.h>

namespace varo::win {

// Null on WM_NCCREATE itself (after storing) and whenever no state is held: the caller then
// leaves the message to DefWindowProcW.
template <class State>
State* window_state(HWND window, UINT msg, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return nullptr;
  }
  return reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

}  // namespace varo::win
