#include "ui/win/progress_display.h"

#include "platform/win/win_system.h"
#include "ui/win/accessibility.h"
#include "ui/win/window_controls.h"

namespace varo::win {

namespace {

// True while the last line is in sight: a view the user has scrolled up to read stays put.
bool shows_last_line(HWND view) {
  SCROLLINFO si{};
  si.cbSize = sizeof(si);
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  if (!GetScrollInfo(view, SB_VERT, &si) || si.nPage == 0) return true;
  return si.nPos + static_cast<int>(si.nPage) > si.nMax;
}

// Appends at the end (never rewrites the whole text), whatever the user has selected or
// clicked into: EM_REPLACESEL writes at the selection, so the selection is moved to the end
// for the write and the user's own put back afterwards. A read-only edit control refuses
// EM_REPLACESEL, so the flag is lifted around it.
void append_line(HWND view, const std::string& text_with_break) {
  DWORD start = 0, end = 0;
  SendMessageW(view, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  const auto length = static_cast<DWORD>(GetWindowTextLengthW(view));
  const bool caret_at_end = start == length && end == length;
  const bool follow = shows_last_line(view);
  const LRESULT first_visible = SendMessageW(view, EM_GETFIRSTVISIBLELINE, 0, 0);
  const int horizontal = GetScrollPos(view, SB_HORZ);

  // The moves of the selection below would each scroll and paint the view; it is painted once,
  // when all is done.
  SendMessageW(view, WM_SETREDRAW, FALSE, 0);
  LONG style = GetWindowLongW(view, GWL_STYLE);
  SetWindowLongW(view, GWL_STYLE, style & ~ES_READONLY);
  SendMessageW(view, EM_SETSEL, length, length);
  std::wstring wide = to_wide(text_with_break);
  SendMessageW(view, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(wide.c_str()));
  SetWindowLongW(view, GWL_STYLE, style);

  // A caret left at the end stays at the new end; a selection or a caret elsewhere is the user's.
  if (!caret_at_end) SendMessageW(view, EM_SETSEL, start, end);
  if (follow) {
    SendMessageW(view, WM_VSCROLL, SB_BOTTOM, 0);
  } else {
    // Setting the selection may have scrolled to it: back to where the reader was.
    LRESULT now = SendMessageW(view, EM_GETFIRSTVISIBLELINE, 0, 0);
    SendMessageW(view, EM_LINESCROLL, 0, first_visible - now);
  }
  if (!follow || !caret_at_end) SendMessageW(view, WM_HSCROLL, MAKEWPARAM(SB_THUMBPOSITION, horizontal), 0);
  SendMessageW(view, WM_SETREDRAW, TRUE, 0);
  RedrawWindow(view, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE);
}

struct EffectRunner {
  HWND window;
  InstallerWindowState& state;

  void operator()(const WindowEffect::AppendLine& e) const {
    if (state.log_view) append_line(state.log_view, e.text);
  }
  void operator()(const WindowEffect::SetStatus& e) const {
    set_text(state.status_label, e.text);
    announce_live_region(state.status_label);
  }
  void operator()(const WindowEffect::BannerStatus& e) const {
    if (state.banner) state.support->show_status(state.banner, e.text);
  }
  void operator()(const WindowEffect::BannerOperator& e) const {
    if (state.banner) state.support->show_operator(state.banner, e.name);
  }
  void operator()(const WindowEffect::EnableClose& e) const {
    if (!state.close_button) return;
    EnableWindow(state.close_button, e.enabled);
    if (!e.enabled) return;
    // Once the run is over Close is the one thing left to do: the keyboard starts there. An
    // inactive window gets it when it is activated again.
    state.focus = state.close_button;
    if (GetActiveWindow() == window) SetFocus(state.close_button);
  }
  void operator()(const WindowEffect::Quit& e) const { PostQuitMessage(static_cast<int>(e.status)); }
};

}  // namespace

LRESULT drain_ui_events(HWND window, InstallerWindowState& state) {
  // Taken at once: the worker's lock is free again before any control is touched.
  for (const UiEvent& event : take_ui_events(*state.queue))
    for (const WindowEffect& effect : apply_ui_event(state.model, event)) std::visit(EffectRunner{window, state}, effect.value);
  return 0;
}

}  // namespace varo::win
