/*
 * Builds the colour sets the windows draw with: the fixed dark palette, or one made entirely of
 * the user's system colours, chosen by window_look. Each Look fills a four-entry button table
 * indexed by ButtonState, from which close_button_state picks using the enable and mouse state.
 * use_dark_scroll_bars decides from the Windows version whether the terminal view's scroll bars
 * may follow the dark look.
 */
#include "ui/look.h"

namespace varo {

ButtonState close_button_state(bool disabled, bool pressed, bool hovered) {
  // Disabled outranks pressed, so a press on a disabled button still draws as disabled.
  if (disabled) return ButtonState::Disabled;
  if (pressed) return ButtonState::Pressed;
  if (hovered) return ButtonState::Hovered;
  return ButtonState::Normal;
}

Look dark_look() {
  using namespace palette;
  Look look;
  look.background = kBackground;
  look.terminal = kTerminal;
  look.text = kText;
  look.secondary = kSecondary;
  look.accent = kAccent;
  look.rule = kAccent;
  look.dot_on = kDotOn;
  look.dot_off = kDotOff;
  look.banner_dot_on = kAccent;
  look.banner_dot_off = kBannerDotOff;
  look.muted = kMuted;
  // Entries are fill, border, text: the normal button is accent-filled with background-coloured
  // text.
  look.button[static_cast<int>(ButtonState::Normal)] = {kAccent, kAccent, kBackground};
  look.button[static_cast<int>(ButtonState::Hovered)] = {kAccentHover, kAccent, kBackground};
  look.button[static_cast<int>(ButtonState::Pressed)] = {kAccentPressed, kAccent, kBackground};
  look.button[static_cast<int>(ButtonState::Disabled)] = {kMuted, kMuted, kSecondary};
  return look;
}

Look high_contrast_look(const SystemColours& sys) {
  Look look;
  look.high_contrast = true;
  // Text in the window text colour on the window colour, everywhere: no colour of our own.
  look.background = look.terminal = sys.window;
  look.text = look.secondary = look.accent = look.rule = sys.window_text;
  // The dot still blinks, between the two colours the user made to stand apart.
  look.dot_on = look.banner_dot_on = sys.highlight;
  look.dot_off = look.banner_dot_off = sys.window_text;
  look.muted = sys.gray_text;
  look.button[static_cast<int>(ButtonState::Normal)] = {sys.button_face, sys.button_text, sys.button_text};
  look.button[static_cast<int>(ButtonState::Hovered)] = {sys.highlight, sys.button_text, sys.highlight_text};
  look.button[static_cast<int>(ButtonState::Pressed)] = {sys.highlight, sys.button_text, sys.highlight_text};
  look.button[static_cast<int>(ButtonState::Disabled)] = {sys.button_face, sys.gray_text, sys.gray_text};
  return look;
}

bool use_dark_scroll_bars(const WindowsVersion& version, bool high_contrast) {
  if (high_contrast) return false;
  // Any major version above 10 qualifies and any below does not; within 10 the minor and build
  // decide.
  if (version.major != 10) return version.major > 10;
  return version.minor > 0 || version.build >= 17763;
}

}  // namespace varo
