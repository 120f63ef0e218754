/*
 * Tests how the installer window picks its colours. window_look returns the fixed palette unless
 * high contrast is on, in which case it takes every colour from the given system scheme, and
 * button_colours maps a button state to a fill and two other colours. close_button_state ranks the
 * close button's flags, and use_dark_scroll_bars decides on dark scroll bars from the Windows
 * version.
 */
#include "ui/look.h"

#include <gtest/gtest.h>

namespace varo::testing {
namespace {

// A high-contrast scheme like Windows' "High Contrast Black", and one like "High Contrast White".
constexpr SystemColours kBlackScheme{{0, 0, 0}, {255, 255, 255}, {26, 235, 255}, {0, 0, 0},
                                     {0, 0, 0}, {255, 255, 255}, {63, 242, 63}};
constexpr SystemColours kWhiteScheme{{255, 255, 255}, {0, 0, 0}, {55, 0, 110}, {255, 255, 255},
                                     {255, 255, 255}, {0, 0, 0}, {96, 0, 0}};

TEST(Look, DarkLookIsThePalette) {
  Look dark = window_look(false, kBlackScheme);
  EXPECT_FALSE(dark.high_contrast);
  EXPECT_EQ(dark.background, palette::kBackground);
  EXPECT_EQ(dark.terminal, palette::kTerminal);
  EXPECT_EQ(dark.accent, palette::kAccent);
  EXPECT_EQ(dark.dot_on, palette::kDotOn);
  EXPECT_EQ(dark.banner_dot_off, palette::kBannerDotOff);
  EXPECT_EQ(dark.button_colours(ButtonState::Normal), (ButtonColours{palette::kAccent, palette::kAccent, palette::kBackground}));
  EXPECT_EQ(dark.button_colours(ButtonState::Hovered).fill, palette::kAccentHover);
  EXPECT_EQ(dark.button_colours(ButtonState::Pressed).fill, palette::kAccentPressed);
  EXPECT_EQ(dark.button_colours(ButtonState::Disabled),
            (ButtonColours{palette::kMuted, palette::kMuted, palette::kSecondary}));
}

// Both schemes are run so that no colour is tied to one of them. Text, secondary, accent and rule
// all take the window text colour, which leaves contrast to the system.
TEST(Look, HighContrastTakesEveryColourFromTheSystem) {
  for (const SystemColours* sys : {&kBlackScheme, &kWhiteScheme}) {
    Look hc = window_look(true, *sys);
    EXPECT_TRUE(hc.high_contrast);
    EXPECT_EQ(hc.background, sys->window);
    EXPECT_EQ(hc.terminal, sys->window);
    for (Rgb c : {hc.text, hc.secondary, hc.accent, hc.rule}) EXPECT_EQ(c, sys->window_text);
    EXPECT_EQ(hc.dot_on, sys->highlight);
    EXPECT_EQ(hc.dot_off, sys->window_text);
    EXPECT_EQ(hc.button_colours(ButtonState::Normal), (ButtonColours{sys->button_face, sys->button_text, sys->button_text}));
    EXPECT_EQ(hc.button_colours(ButtonState::Hovered), (ButtonColours{sys->highlight, sys->button_text, sys->highlight_text}));
    EXPECT_EQ(hc.button_colours(ButtonState::Disabled), (ButtonColours{sys->button_face, sys->gray_text, sys->gray_text}));
  }
  // None of the palette's own colours is left in a white scheme.
  Look white = high_contrast_look(kWhiteScheme);
  // Each of these look colours must differ from every one of these palette colours, so none is
  // carried over unchanged.
  for (Rgb c : {white.background, white.text, white.accent, white.dot_on, white.muted})
    for (Rgb own : {palette::kBackground, palette::kAccent, palette::kText, palette::kDotOn, palette::kMuted})
      EXPECT_NE(c, own);
}

// The first flag wins over the other two, and the second wins over the third. With the first flag
// set, the state is Disabled whatever the rest are.
TEST(Look, ButtonStateOrder) {
  EXPECT_EQ(close_button_state(true, true, true), ButtonState::Disabled);
  EXPECT_EQ(close_button_state(false, true, true), ButtonState::Pressed);
  EXPECT_EQ(close_button_state(false, false, true), ButtonState::Hovered);
  EXPECT_EQ(close_button_state(false, false, false), ButtonState::Normal);
}

// Dark scroll bars need build 17763 or later on version 10.0, or any later major version whatever
// its build. They are never used with high contrast.
TEST(Look, DarkScrollBarsFromWindows10Version1809WithoutHighContrast) {
  struct Case {
    const char* name;
    WindowsVersion version;
    bool high_contrast, want;
  } cases[] = {
      {"Windows 10 1809", {10, 0, 17763}, false, true},
      {"Windows 11", {10, 0, 22631}, false, true},
      {"Windows 10 1803 has no dark Explorer theme", {10, 0, 17134}, false, false},
      {"Windows 8.1", {6, 3, 9600}, false, false},
      {"Windows 7", {6, 1, 7601}, false, false},
      {"high contrast keeps the system's scroll bars", {10, 0, 22631}, true, false},
      {"a later major version", {11, 0, 100}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(use_dark_scroll_bars(c.version, c.high_contrast), c.want);
  }
}

}  // namespace
}  // namespace varo::testing
