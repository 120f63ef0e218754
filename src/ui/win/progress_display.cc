#include "ui/win/progress_display.h"

#include "platform/win/win_system.h"
#include "ui/win/window_controls.h"

namespace varo::win {

namespace {

// Appends at the end (never rewrites the whole text) and keeps the newest line in sight. A
// read-only edit control refuses EM_REPLACESEL, so the flag is lifted around it.
void append_line(HWND view, const std::string& text_with_break) {
  LONG style = GetWindowLongW(view, GWL_STYLE);
  SetWindowLongW(view, GWL_STYLE, style & ~ES_READONLY);
  SendMessageW(view, EM_SETSEL, static_cast<WPARAM>(-1), -1);
  std::wstring wide = to_wide(text_with_break);
  SendMessageW(view, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(wide.c_str()));
  SetWindowLongW(view, GWL_STYLE, style);
  SendMessageW(view, EM_SETSEL, static_cast<WPARAM>(-1), -1);
  SendMessageW(view, EM_SCROLLCARET, 0, 0);
}

struct EffectRunner {
  InstallerWindowState& state;

  void operator()(const WindowEffect::AppendLine& e) const {
    if (state.log_view) append_line(state.log_view, e.text);
  }
  void operator()(const WindowEffect::SetStatus& e) const { set_text(state.status_label, e.text); }
  void operator()(const WindowEffect::BannerStatus& e) const {
    if (state.banner) state.support->show_status(state.banner, e.text);
  }
  void operator()(const WindowEffect::BannerOperator& e) const {
    if (state.banner) state.support->show_operator(state.banner, e.name);
  }
  void operator()(const WindowEffect::EnableClose& e) const {
    if (state.close_button) EnableWindow(state.close_button, e.enabled);
  }
  void operator()(const WindowEffect::Quit& e) const { PostQuitMessage(static_cast<int>(e.status)); }
};

}  // namespace

LRESULT drain_ui_events(HWND, InstallerWindowState& state) {
  // Taken at once: the worker's lock is free again before any control is touched.
  for (const UiEvent& event : take_ui_events(*state.queue))
    for (const WindowEffect& effect : apply_ui_event(state.model, event)) std::visit(EffectRunner{state}, effect.value);
  return 0;
}

}  // namespace varo::win
