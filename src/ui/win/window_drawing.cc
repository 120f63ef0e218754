/*
 * Answers the installer window's paint and colour messages from a shared InstallerWindowState:
 * text and background colours, and the brush returned for static and edit controls. It also
 * owner-draws the Close button in its current state and toggles the status dot's blink phase. The
 * dot's colour is chosen only when WM_CTLCOLORSTATIC is answered, so blink_status_dot flips
 * state.blink and invalidates the dot rather than painting it.
 */
#include "ui/win/window_drawing.h"

#include "ui/win/window_controls.h"

namespace varo::win {

// The returned brush paints the control's background. The rule control is the one case where both
// the background colour and the brush change, so it shows as a bar in the accent brush.
LRESULT colour_static(HDC dc, HWND control, const InstallerWindowState& state) {
  const Look& look = state.look;
  HBRUSH brush = state.background_brush.get();
  SetBkColor(dc, colour(look.background));
  switch (GetDlgCtrlID(control)) {
    case control_id::kStatusLine:
    case control_id::kWordmark:
    case control_id::kSubtitle:
      SetTextColor(dc, colour(look.accent));
      break;
    case control_id::kHeaderLine:
      SetTextColor(dc, colour(look.secondary));
      break;
    case control_id::kRule:
      SetBkColor(dc, colour(look.rule));
      brush = state.accent_brush.get();
      break;
    case control_id::kStatusDot:
      // The colour depends on state.blink, which blink_status_dot toggles; true draws dot_on.
      SetTextColor(dc, colour(state.blink ? look.dot_on : look.dot_off));
      break;
    default:  // the read-only terminal view asks here too
      SetTextColor(dc, colour(look.text));
      break;
  }
  return reinterpret_cast<LRESULT>(brush);
}

LRESULT colour_edit(HDC dc, const InstallerWindowState& state) {
  SetTextColor(dc, colour(state.look.text));
  SetBkColor(dc, colour(state.look.terminal));
  return reinterpret_cast<LRESULT>(state.terminal_brush.get());
}

LRESULT draw_close_button(const DRAWITEMSTRUCT& item, const InstallerWindowState& state) {
  // The three flags (disabled, pressed, and the hover property set by the button's subclass
  // procedure) select one set of fill, border and text colours.
  const ButtonColours& c = state.look.button_colours(close_button_state(
      item.itemState & ODS_DISABLED, item.itemState & ODS_SELECTED, GetPropW(item.hwndItem, L"VaroHover")));
  HDC dc = item.hDC;
  RECT r = item.rcItem;
  {
    ScopedBrush fill = create_brush(c.fill);
    ScopedPen border(CreatePen(PS_SOLID, 1, colour(c.border)));
    HGDIOBJ old_brush = SelectObject(dc, fill.get());
    HGDIOBJ old_pen = SelectObject(dc, border.get());
    const int corner = scale_to_dpi(8, state.dpi);
    RoundRect(dc, r.left, r.top, r.right, r.bottom, corner, corner);
    SelectObject(dc, old_brush);
    SelectObject(dc, old_pen);
  }
  wchar_t text[128];
  // At most 127 characters of the caption are drawn; longer text is cut.
  int length = GetWindowTextW(item.hwndItem, text, 128);
  SetTextColor(dc, colour(c.text));
  SetBkMode(dc, TRANSPARENT);
  SelectObject(dc, state.interface_font.get());
  DrawTextW(dc, text, length, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  // The keyboard's place: an owner-drawn button shows it only when drawn here. Windows sets
  // ODS_NOFOCUSRECT until the user has used the keyboard in the window.
  if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT)) {
    RECT focus = r;
    const int inset = scale_to_dpi(4, state.dpi);
    InflateRect(&focus, -inset, -inset);
    SetTextColor(dc, colour(c.text));
    SetBkColor(dc, colour(c.fill));
    DrawFocusRect(dc, &focus);
  }
  return TRUE;
}

void blink_status_dot(InstallerWindowState& state) {
  state.blink = !state.blink;
  // The repaint asks WM_CTLCOLORSTATIC again, which picks the other phase's colour.
  if (state.status_dot) InvalidateRect(state.status_dot, nullptr, TRUE);
}

}  // namespace varo::win
