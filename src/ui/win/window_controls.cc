/*
 * Creates the child controls, fonts and brushes of the dark-look windows and subclasses the
 * owner-drawn Close button so that it can show a hover state. Controls are made with zero size and
 * placed later by their window's layout. Subclassing stores the replaced window procedure in a
 * window property, and call_original_proc reads it back. The hover procedure keeps a second
 * property while the mouse is inside the button, and window_drawing.cc reads that property when it
 * paints the button. Both properties are removed on WM_NCDESTROY.
 */
#include "ui/win/window_controls.h"

#include <algorithm>
#include <string>

#include "platform/win/win_system.h"
#include "ui/window_ids.h"

namespace varo::win {

namespace {
// kOrigProc holds the procedure that subclass_control replaced. kHover is present only while the
// mouse is over a Close button. window_drawing.cc looks up "VaroHover" by its literal text, so
// that string and kHover must stay identical.
constexpr wchar_t kOrigProc[] = L"VaroOrigProc";
constexpr wchar_t kHover[] = L"VaroHover";
// A tab stop: the keyboard reaches the text to select and copy it.
constexpr DWORD kLogViewStyle =
    WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY;
static_assert(kLogViewStyle == 0x50310844);
constexpr DWORD kLogViewExStyle = WS_EX_CLIENTEDGE;
constexpr DWORD kCloseButtonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW;
static_assert(kCloseButtonStyle == 0x5001000B);

// The control id travels in the HMENU argument, which is how CreateWindowExW takes a child
// window's id. Position and size start at zero.
HWND create_control(DWORD ex_style, const wchar_t* cls, const wchar_t* text, DWORD style, HWND parent, int id) {
  return CreateWindowExW(ex_style, cls, text, style, 0, 0, 0, 0, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}
}  // namespace

// The spec is scaled for the monitor's DPI first. Every LOGFONTW field that is not set here stays
// zero, which lets GDI choose defaults. The returned ScopedFont owns the handle.
ScopedFont create_font(const FontSpec& base, unsigned dpi) {
  const FontSpec spec = font_for_dpi(base, dpi);
  LOGFONTW lf{};
  lf.lfHeight = spec.height;
  lf.lfWeight = spec.weight;
  lf.lfQuality = CLEARTYPE_QUALITY;
  std::wstring face = to_wide(spec.face);
  // A face name longer than the field is cut, never left without its terminating zero.
  size_t n = std::min<size_t>(face.size(), LF_FACESIZE - 1);
  std::copy_n(face.begin(), n, lf.lfFaceName);
  lf.lfFaceName[n] = L'\0';
  return ScopedFont(CreateFontIndirectW(&lf));
}

ScopedBrush create_brush(Rgb c) { return ScopedBrush(CreateSolidBrush(colour(c))); }

HWND create_static(HWND parent, std::string_view text, int id, DWORD extra_style) {
  return create_control(0, L"STATIC", to_wide(text).c_str(), extra_style | WS_CHILD | WS_VISIBLE, parent, id);
}

// Returning 1 tells Windows the background has been erased, so the default erase does not paint
// over the brush.
LRESULT fill_background(HWND window, HDC dc, HBRUSH brush) {
  RECT client{};
  GetClientRect(window, &client);
  FillRect(dc, &client, brush);
  return 1;
}

HWND create_log_view(HWND parent) {
  HWND view = create_control(kLogViewExStyle, L"EDIT", L"", kLogViewStyle, parent, control_id::kLogView);
  // The default limit (about 32 K characters) would silently drop the end of a long agent log
  // excerpt and the outcome lines after it.
  if (view) SendMessageW(view, EM_SETLIMITTEXT, 0, 0);
  return view;
}

namespace {

// When the mouse enters the button, the first WM_MOUSEMOVE sets kHover, asks for one WM_MOUSELEAVE
// and repaints. Later moves find the property and do nothing more. The leave message removes the
// property and repaints, so the next entry starts over. Every message is then passed on to the
// stored original procedure.
LRESULT CALLBACK hover_button_proc(HWND button, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_MOUSEMOVE:
      // One leave request per entry of the mouse into the button.
      if (!GetPropW(button, kHover)) {
        SetPropW(button, kHover, reinterpret_cast<HANDLE>(1));
        // TME_LEAVE is a one-shot request that ends when WM_MOUSELEAVE is delivered; that is why
        // it is renewed only when the mouse enters again.
        TRACKMOUSEEVENT tme{sizeof(tme), TME_LEAVE, button, 0};
        TrackMouseEvent(&tme);
        InvalidateRect(button, nullptr, FALSE);
      }
      break;
    case WM_MOUSELEAVE:
      RemovePropW(button, kHover);
      InvalidateRect(button, nullptr, FALSE);
      break;
    // Only kHover is removed here. The break still reaches call_original_proc, which removes
    // kOrigProc on this same message.
    case WM_NCDESTROY:
      RemovePropW(button, kHover);
      break;
  }
  return call_original_proc(button, msg, wp, lp);
}

}  // namespace

HWND create_close_button(HWND parent) {
  HWND button = create_control(0, L"BUTTON", L"Close", kCloseButtonStyle, parent, control_id::kCloseButton);
  // The button is subclassed only if it was created; a null handle is returned unchanged to the
  // caller.
  if (button) subclass_control(button, hover_button_proc);
  return button;
}

void set_font(HWND control, HFONT font) {
  if (control) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

void set_text(HWND window, std::string_view text) {
  if (window) SetWindowTextW(window, to_wide(text).c_str());
}

// Measures on the screen's DC (a null window). The caller's font is selected, the text is measured
// as UTF-16, and the previous object is put back. The result is 0 when no DC is available, and
// also when the measurement fails, because size stays zeroed.
int measure_text_width(HFONT font, std::string_view text) {
  ScopedWindowDc dc = get_window_dc(nullptr);
  if (!dc) return 0;
  HGDIOBJ old = SelectObject(dc.get().dc, font);
  std::wstring wide = to_wide(text);
  SIZE size{};
  GetTextExtentPoint32W(dc.get().dc, wide.c_str(), static_cast<int>(wide.size()), &size);
  SelectObject(dc.get().dc, old);
  return size.cx;
}

void subclass_control(HWND control, WNDPROC proc) {
  // SetWindowLongPtrW returns the procedure that was in place before, and that value becomes the
  // one call_original_proc forwards to.
  LONG_PTR previous = SetWindowLongPtrW(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
  SetPropW(control, kOrigProc, reinterpret_cast<HANDLE>(previous));
}

LRESULT call_original_proc(HWND control, UINT msg, WPARAM wp, LPARAM lp) {
  auto original = reinterpret_cast<WNDPROC>(GetPropW(control, kOrigProc));
  // The pointer has already been read, so the final WM_NCDESTROY still reaches the original
  // procedure after its property is gone.
  if (msg == WM_NCDESTROY) RemovePropW(control, kOrigProc);
  // A control that was never subclassed has no property and falls back to DefWindowProcW.
  if (!original) return DefWindowProcW(control, msg, wp, lp);
  return CallWindowProcW(original, control, msg, wp, lp);
}

}  // namespace varo::win
