// The colours the windows draw with: the dark look of the palette, or, when Windows' high
// contrast is on, the user's own system colours (people with low vision choose them; a window
// that keeps its own palette then is unreadable for them).
#pragma once

#include "ui/palette.h"

namespace varo {

// GetSysColor's answers for the colours the windows use.
struct SystemColours {
  Rgb window, window_text, highlight, highlight_text, button_face, button_text, gray_text;
};

struct ButtonColours {
  Rgb fill, border, text;
  friend bool operator==(const ButtonColours&, const ButtonColours&) = default;
};

enum class ButtonState { Normal, Hovered, Pressed, Disabled };
// Tested in this order: disabled, pressed, hovered.
ButtonState close_button_state(bool disabled, bool pressed, bool hovered);

struct Look {
  bool high_contrast = false;
  Rgb background{}, terminal{}, text{}, secondary{}, accent{}, rule{};
  Rgb dot_on{}, dot_off{};                // the installer window's status dot
  Rgb banner_dot_on{}, banner_dot_off{};  // the banner's dot
  Rgb muted{};
  ButtonColours button[4]{};  // by ButtonState
  const ButtonColours& button_colours(ButtonState state) const { return button[static_cast<int>(state)]; }
};

Look dark_look();
Look high_contrast_look(const SystemColours& sys);
inline Look window_look(bool high_contrast, const SystemColours& sys) {
  return high_contrast ? high_contrast_look(sys) : dark_look();
}

// Windows' version numbers as RtlGetVersion reports them (GetVersionEx may be told less).
struct WindowsVersion {
  unsigned major = 0, minor = 0, build = 0;
};
// The terminal view's scroll bars follow its dark colours where Windows has a dark theme for
// them (the dark Explorer theme, Windows 10 1809, build 17763, and later); elsewhere, and under
// high contrast, they keep the system's own.
bool use_dark_scroll_bars(const WindowsVersion& version, bool high_contrast);

}  // namespace varo
