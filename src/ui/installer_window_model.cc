/*
 * Decides the installer window's texts, its reaction to each worker event, its closing and key
 * rules, and its size and control layout, without touching Win32. apply_ui_event visits the event
 * variant with Applier, which updates the shared InstallerWindowModel (closable, exit_code) and
 * returns the effects to carry out. close_request_action, command_action and key_action then read
 * that same model, so events must be applied before those queries reflect the run's state.
 * layout_installer_window takes how much a clamped client area falls short of the design.
 */
#include "ui/installer_window_model.h"

#include <algorithm>

namespace varo {

InstallerWindowTexts installer_window_texts(const std::optional<std::string>& server_url, std::string_view detail) {
  if (!server_url) return {"Varo Remote Support Session", "", ""};
  // Only a detail without any character counts as missing: blanks are shown as they are.
  std::string site = detail.empty() ? std::string("(no site)") : std::string(detail);
  return {"Varo Endpoint Setup", "// installation terminal", *server_url + "  \u2022  " + site};
}

InstallerWindowModel initial_window_model(bool support_look) {
  InstallerWindowModel model;
  model.support_look = support_look;
  // Closable from the start only in the support look; the install look becomes closable only
  // through a Finished or Quit event.
  model.closable = support_look;
  return model;
}

namespace {

struct Applier {
  InstallerWindowModel& model;

  std::vector<WindowEffect> operator()(const UiEvent::Line& e) const {
    if (model.support_look) return {};  // no terminal view behind the banner
    return {{WindowEffect::AppendLine{e.text + "\r\n"}}};
  }
  std::vector<WindowEffect> operator()(const UiEvent::Status& e) const {
    if (!model.support_look) return {{WindowEffect::SetStatus{e.text}}};
    return {{WindowEffect::BannerStatus{e.text}}};
  }
  std::vector<WindowEffect> operator()(const UiEvent::Operator& e) const {
    if (!model.support_look) return {};
    return {{WindowEffect::BannerOperator{e.name}}};
  }
  std::vector<WindowEffect> operator()(const UiEvent::Finished& e) const {
    // Recorded in every look so later close and key queries see it; a closable finish sets status
    // 0, otherwise the initial 1 stays.
    model.closable = e.closable;
    if (e.closable) model.exit_code = 0;
    if (model.support_look) return {};  // no Close button
    return {{WindowEffect::EnableClose{e.closable}}};
  }
  std::vector<WindowEffect> operator()(const UiEvent::Quit& e) const {
    model.closable = true;
    // Quit makes the window closable and takes the worker's status as the exit code.
    model.exit_code = e.status;
    return {{WindowEffect::Quit{e.status}}};
  }
};

}  // namespace

std::vector<WindowEffect> apply_ui_event(InstallerWindowModel& model, const UiEvent& event) {
  // std::visit picks the Applier overload for the event's alternative; Applier holds a reference,
  // so the model changes in place.
  return std::visit(Applier{model}, event.value);
}

CloseAction close_request_action(const InstallerWindowModel& model) {
  if (model.support_look) return CloseAction::EndSupportSession;
  // While the install runs a close would leave the machine half-installed: refused.
  return model.closable ? CloseAction::Quit : CloseAction::Ignore;
}

CloseAction command_action(const InstallerWindowModel& model, int id) {
  // A Close click before the run is over falls back to Default handling rather than quitting.
  if (id == control_id::kCloseButton) return model.closable ? CloseAction::Quit : CloseAction::Default;
  if (id == control_id::kEndSupportSession) return CloseAction::EndSupportSession;
  return CloseAction::Default;
}

KeyAction key_action(const InstallerWindowModel& model, WindowKey key, bool shift, bool ctrl) {
  // The support look's window is never shown, so no key reaches it from a user.
  if (model.support_look) return KeyAction::None;
  switch (key) {
    case WindowKey::Tab:
      if (ctrl) return KeyAction::None;
      return shift ? KeyAction::FocusPrevious : KeyAction::FocusNext;
    case WindowKey::Enter:
    case WindowKey::Escape:
      // Enter and Escape reuse the close-box rule, so they close only when a close request would
      // Quit.
      return close_request_action(model) == CloseAction::Quit ? KeyAction::Close : KeyAction::None;
    case WindowKey::Other:
      break;
  }
  return KeyAction::None;
}

uint32_t window_exit_status(const InstallerWindowModel& model, std::optional<uint64_t> quit_wparam) {
  // A WM_QUIT code wins over the model, cut to 32 bits; without one the model's exit_code is
  // returned.
  return quit_wparam ? static_cast<uint32_t>(*quit_wparam) : model.exit_code;
}

Point centred_origin(int area_left, int area_top, int area_width, int area_height, int width, int height) {
  // Example: area 1000 wide at 0, window 700 gives x 150; window 1100 gives x -50.
  return {area_left + (area_width - width) / 2, area_top + (area_height - height) / 2};
}

}  // namespace varo

namespace varo {

Size installer_client_size(unsigned dpi, Size frame_at_base) {
  // Example: a frame 16 wide at 96 DPI, at 144 DPI: (700 - 16) scaled gives a client width of
  // 1026.
  return {scale_to_dpi(kWindowSize.width - frame_at_base.width, dpi),
          scale_to_dpi(kWindowSize.height - frame_at_base.height, dpi)};
}

Size installer_window_size(unsigned dpi, Size frame_at_base, Size frame_at_dpi, Size work_area) {
  Size client = installer_client_size(dpi, frame_at_base);
  // Each dimension is clamped on its own; the pixels lost here are the shortfall that
  // layout_installer_window absorbs.
  return {std::min(client.width + frame_at_dpi.width, work_area.width),
          std::min(client.height + frame_at_dpi.height, work_area.height)};
}

InstallerLayout layout_installer_window(unsigned dpi, Size shortfall) {
  auto s = [dpi](int v) { return scale_to_dpi(v, dpi); };
  // Negative shortfalls count as zero, so a client area larger than the design keeps the design
  // layout.
  const int sw = std::max(0, shortfall.width), sh = std::max(0, shortfall.height);
  auto wide = [&](int width) { return std::max(0, s(width) - sw); };
  // Vertically only the log view's height shrinks; the status row and Close move up by sh, and
  // Close moves left by sw, keeping their sizes.
  return InstallerLayout{
      .wordmark = {s(20), s(20), wide(660), s(30)},
      .rule = {s(20), s(54), wide(660), s(2)},
      .subtitle = {s(20), s(64), wide(660), s(16)},
      .header_line = {s(20), s(84), wide(660), s(18)},
      .log_view = {s(20), s(108), wide(660), std::max(0, s(352) - sh)},
      .status_dot = {s(20), s(474) - sh, s(14), s(16)},
      .status_line = {s(38), s(472) - sh, wide(512), s(20)},
      .close_button = {s(560) - sw, s(466) - sh, s(120), s(34)},
  };
}

}  // namespace varo
