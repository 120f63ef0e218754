#include "ui/win/window_drawing.h"

#include "ui/win/window_controls.h"

namespace varo::win {

LRESULT colour_static(HDC dc, HWND control, const InstallerWindowState& state) {
  HBRUSH brush = state.background_brush.get();
  SetBkColor(dc, colour(palette::kBackground));
  switch (GetDlgCtrlID(control)) {
    case control_id::kStatusLine:
    case control_id::kWordmark:
    case control_id::kSubtitle:
      SetTextColor(dc, colour(palette::kAccent));
      break;
    case control_id::kHeaderLine:
      SetTextColor(dc, colour(palette::kSecondary));
      break;
    case control_id::kRule:
      SetBkColor(dc, colour(palette::kAccent));
      brush = state.accent_brush.get();
      break;
    case control_id::kStatusDot:
      SetTextColor(dc, colour(state.blink ? palette::kDotOn : palette::kDotOff));
      break;
    default:  // the read-only terminal view asks here too
      SetTextColor(dc, colour(palette::kText));
      break;
  }
  return reinterpret_cast<LRESULT>(brush);
}

LRESULT colour_edit(HDC dc, const InstallerWindowState& state) {
  SetTextColor(dc, colour(palette::kText));
  SetBkColor(dc, colour(palette::kTerminal));
  return reinterpret_cast<LRESULT>(state.terminal_brush.get());
}

namespace {

struct ButtonColours {
  Rgb fill, border, text;
};

ButtonColours button_colours(const DRAWITEMSTRUCT& item) {
  if (item.itemState & ODS_DISABLED) return {palette::kMuted, palette::kMuted, palette::kSecondary};
  if (item.itemState & ODS_SELECTED) return {palette::kAccentPressed, palette::kAccent, palette::kBackground};
  if (GetPropW(item.hwndItem, L"VaroHover")) return {palette::kAccentHover, palette::kAccent, palette::kBackground};
  return {palette::kAccent, palette::kAccent, palette::kBackground};
}

}  // namespace

LRESULT draw_close_button(const DRAWITEMSTRUCT& item, const InstallerWindowState& state) {
  ButtonColours c = button_colours(item);
  HDC dc = item.hDC;
  RECT r = item.rcItem;
  {
    ScopedBrush fill = create_brush(c.fill);
    ScopedPen border(CreatePen(PS_SOLID, 1, colour(c.border)));
    HGDIOBJ old_brush = SelectObject(dc, fill.get());
    HGDIOBJ old_pen = SelectObject(dc, border.get());
    RoundRect(dc, r.left, r.top, r.right, r.bottom, 8, 8);
    SelectObject(dc, old_brush);
    SelectObject(dc, old_pen);
  }
  wchar_t text[128];
  int length = GetWindowTextW(item.hwndItem, text, 128);
  SetTextColor(dc, colour(c.text));
  SetBkMode(dc, TRANSPARENT);
  SelectObject(dc, state.interface_font.get());
  DrawTextW(dc, text, length, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  return TRUE;
}

void blink_status_dot(InstallerWindowState& state) {
  state.blink = !state.blink;
  // The repaint asks WM_CTLCOLORSTATIC again, which picks the other phase's colour.
  if (state.status_dot) InvalidateRect(state.status_dot, nullptr, TRUE);
}

}  // namespace varo::win
