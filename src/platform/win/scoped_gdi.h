// Owners for windows, GDI objects and device contexts.
#pragma once

#include <windows.h>

#include "platform/win/scoped_handle.h"

namespace varo::win {

namespace scoped_detail {
inline void destroy_window(HWND w) { DestroyWindow(w); }
template <typename T>
void delete_object(T o) { DeleteObject(o); }
inline void delete_dc(HDC dc) { DeleteDC(dc); }
}  // namespace scoped_detail

// A window the program created. DestroyWindow works only on the thread that created the
// window, so the owner lives and dies on that thread.
using WindowTraits = NullInvalidTraits<HWND, scoped_detail::destroy_window>;
using ScopedWindow = ScopedHandle<WindowTraits>;

// Fonts, brushes and pens the program created. An object still selected into a DC
// cannot be deleted: select the old one back before the owner goes.
template <typename T>
using GdiObjectTraits = NullInvalidTraits<T, scoped_detail::delete_object<T>>;
using ScopedFont = ScopedHandle<GdiObjectTraits<HFONT>>;
using ScopedBrush = ScopedHandle<GdiObjectTraits<HBRUSH>>;
using ScopedPen = ScopedHandle<GdiObjectTraits<HPEN>>;

// A window's device context from GetDC/GetWindowDC: ReleaseDC needs the window back, so the
// handle is the pair.
struct WindowDc {
  HWND window = nullptr;
  HDC dc = nullptr;
};
struct WindowDcTraits {
  using Handle = WindowDc;
  static Handle invalid() { return {}; }
  static bool is_valid(const Handle& h) { return h.dc != nullptr; }
  static void close(const Handle& h) { ReleaseDC(h.window, h.dc); }
};
using ScopedWindowDc = ScopedHandle<WindowDcTraits>;
// The client-area DC of `window` (null: the screen); check valid() before drawing.
inline ScopedWindowDc get_window_dc(HWND window) { return ScopedWindowDc(WindowDc{window, GetDC(window)}); }

// A DC of the program's own from CreateCompatibleDC: DeleteDC, not ReleaseDC.
using MemoryDcTraits = NullInvalidTraits<HDC, scoped_detail::delete_dc>;
using ScopedMemoryDc = ScopedHandle<MemoryDcTraits>;

}  // namespace varo::win
