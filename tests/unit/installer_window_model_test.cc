/*
 * Checks the window model behind the installer window: the texts each look shows, how UI events
 * turn into window effects, when close requests and keys are honoured, the exit status it reports,
 * and how sizes, fonts, layouts and the centred position scale with DPI. A model comes from
 * initial_window_model, where true gives the support look. apply_ui_event updates its closable and
 * exit_code fields and returns the effects. close_request_action, command_action, key_action and
 * window_exit_status then answer from those fields. The geometry functions are checked as plain
 * arithmetic on sizes and rectangles.
 */
#include "ui/installer_window_model.h"

#include <gtest/gtest.h>

namespace varo::testing {
namespace {

using Effects = std::vector<WindowEffect>;

// With no server, the support look is chosen and only its title shows. Otherwise the header joins
// the server and the detail with a bullet, shows "(no site)" for an empty detail and keeps a blank
// detail unchanged.
TEST(InstallerWindowTexts, PerLook) {
  struct Case {
    const char* name;
    std::optional<std::string> server;
    std::string detail;
    InstallerWindowTexts want;
  } cases[] = {
      {"site", "https://portal.example.test", "site-42",
       {"Varo Endpoint Setup", "// installation terminal", "https://portal.example.test  \u2022  site-42"}},
      {"no site", "https://p.test", "", {"Varo Endpoint Setup", "// installation terminal", "https://p.test  \u2022  (no site)"}},
      {"blank site is shown as it is", "https://p.test", "  ",
       {"Varo Endpoint Setup", "// installation terminal", "https://p.test  \u2022    "}},
      {"support look shows only its title", std::nullopt, "site-42", {"Varo Remote Support Session", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerWindowTexts got = installer_window_texts(c.server, c.detail);
    EXPECT_EQ(got.title, c.want.title);
    EXPECT_EQ(got.subtitle, c.want.subtitle);
    EXPECT_EQ(got.header_line, c.want.header_line);
  }
}

// The install look starts not closable with exit code 1. Lines are appended with CR LF, a status
// goes to the status line, and operator names produce no effect.
TEST(InstallerWindowModel, InstallLookAppliesLinesStatusAndIgnoresOperator) {
  InstallerWindowModel m = initial_window_model(false);
  EXPECT_EQ(apply_ui_event(m, UiEvent::line("Varo Endpoint Installer")),
            (Effects{{WindowEffect::AppendLine{"Varo Endpoint Installer\r\n"}}}));
  // A line feed of the line's own is passed on untouched; only the added CR LF breaks lines.
  EXPECT_EQ(apply_ui_event(m, UiEvent::line("enroll said:\nbad key")),
            (Effects{{WindowEffect::AppendLine{"enroll said:\nbad key\r\n"}}}));
  // An empty line still produces one line break.
  EXPECT_EQ(apply_ui_event(m, UiEvent::line("")), (Effects{{WindowEffect::AppendLine{"\r\n"}}}));
  EXPECT_EQ(apply_ui_event(m, UiEvent::status("Installation complete.")),
            (Effects{{WindowEffect::SetStatus{"Installation complete."}}}));
  // The install look has no place for an operator, so both a name and a cleared name are dropped,
  // and closable and exit_code stay as they were.
  EXPECT_EQ(apply_ui_event(m, UiEvent::operator_name("Ada")), Effects{});
  EXPECT_EQ(apply_ui_event(m, UiEvent::operator_name(std::nullopt)), Effects{});
  EXPECT_FALSE(m.closable);
  EXPECT_EQ(m.exit_code, 1u);
}

// The support look is closable from the start and keeps no log. A status and the operator,
// including a cleared one, go only to the banner.
TEST(InstallerWindowModel, SupportLookSendsStatusAndOperatorToTheBannerOnly) {
  InstallerWindowModel m = initial_window_model(true);
  EXPECT_TRUE(m.closable);
  EXPECT_EQ(apply_ui_event(m, UiEvent::line("Varo Endpoint Installer")), Effects{});
  EXPECT_EQ(apply_ui_event(m, UiEvent::status("Connected to mainframe")),
            (Effects{{WindowEffect::BannerStatus{"Connected to mainframe"}}}));
  EXPECT_EQ(apply_ui_event(m, UiEvent::operator_name("Ada")), (Effects{{WindowEffect::BannerOperator{"Ada"}}}));
  EXPECT_EQ(apply_ui_event(m, UiEvent::operator_name(std::nullopt)),
            (Effects{{WindowEffect::BannerOperator{std::nullopt}}}));
  // Here finished(true) produces no EnableClose effect, yet the exit code still becomes 0.
  EXPECT_EQ(apply_ui_event(m, UiEvent::finished(true)), Effects{});
  EXPECT_EQ(m.exit_code, 0u);
}

// The finished flags are applied in order. closable follows the last flag, while exit_code becomes
// 0 at the first true and does not go back to 1. Each finished event returns one EnableClose
// carrying its flag.
TEST(InstallerWindowModel, FinishedRules) {
  struct Case {
    const char* name;
    std::vector<bool> flags;
    bool closable;
    uint32_t exit_code;
    bool close_enabled;
  } cases[] = {
      {"true makes it closable with status 0", {true}, true, 0, true},
      {"false keeps Close disabled and the status", {false}, false, 1, false},
      {"false after true keeps the status 0 but takes closing back", {true, false}, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerWindowModel m = initial_window_model(false);
    Effects last;
    for (bool flag : c.flags) last = apply_ui_event(m, UiEvent::finished(flag));
    EXPECT_EQ(m.closable, c.closable);
    EXPECT_EQ(m.exit_code, c.exit_code);
    EXPECT_EQ(last, (Effects{{WindowEffect::EnableClose{c.close_enabled}}}));
  }
}

TEST(InstallerWindowModel, ClosingRules) {
  InstallerWindowModel m = initial_window_model(false);
  // While the install runs: the close box, Alt+F4 and the Close button change nothing.
  EXPECT_EQ(close_request_action(m), CloseAction::Ignore);
  // Before the run finishes, the Close button gets Default rather than Quit.
  EXPECT_EQ(command_action(m, control_id::kCloseButton), CloseAction::Default);
  apply_ui_event(m, UiEvent::finished(true));
  // After finished(true), both a close request and the Close button quit. The cancel menu stays
  // Default, and ending the support session keeps its own action.
  EXPECT_EQ(close_request_action(m), CloseAction::Quit);
  EXPECT_EQ(command_action(m, control_id::kCloseButton), CloseAction::Quit);
  EXPECT_EQ(command_action(m, control_id::kCancelMenu), CloseAction::Default);
  EXPECT_EQ(command_action(m, control_id::kEndSupportSession), CloseAction::EndSupportSession);
  EXPECT_EQ(window_exit_status(m, std::nullopt), 0u);

  // The support look answers a close request by ending the session, even though nothing has
  // finished.
  InstallerWindowModel support = initial_window_model(true);
  EXPECT_EQ(close_request_action(support), CloseAction::EndSupportSession);
}

// Tab and Shift+Tab move focus whether or not the run has finished. Ctrl+Tab and other keys are
// left to the control. Enter and Escape close the window only once it is closable, and the support
// look takes no keys.
TEST(InstallerWindowModel, KeysCloseOnlyAFinishedWindow) {
  struct Case {
    const char* name;
    bool support_look;
    bool finished;
    WindowKey key;
    bool shift, ctrl;
    KeyAction want;
  } cases[] = {
      {"Tab moves on while the install runs", false, false, WindowKey::Tab, false, false, KeyAction::FocusNext},
      {"Shift+Tab moves back", false, true, WindowKey::Tab, true, false, KeyAction::FocusPrevious},
      {"Ctrl+Tab is the control's", false, true, WindowKey::Tab, false, true, KeyAction::None},
      {"Enter closes a finished window", false, true, WindowKey::Enter, false, false, KeyAction::Close},
      {"Escape closes a finished window", false, true, WindowKey::Escape, false, false, KeyAction::Close},
      {"Enter closes nothing while the install runs", false, false, WindowKey::Enter, false, false, KeyAction::None},
      {"Escape closes nothing while the install runs", false, false, WindowKey::Escape, false, false,
       KeyAction::None},
      {"other keys are the controls'", false, true, WindowKey::Other, false, false, KeyAction::None},
      {"the hidden support window takes no keys", true, true, WindowKey::Escape, false, false, KeyAction::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerWindowModel m = initial_window_model(c.support_look);
    if (c.finished) apply_ui_event(m, UiEvent::finished(true));
    EXPECT_EQ(key_action(m, c.key, c.shift, c.ctrl), c.want);
  }
  // A run that finished without becoming closable keeps refusing.
  InstallerWindowModel refused = initial_window_model(false);
  // finished(false) leaves closable false, so Escape is still refused.
  apply_ui_event(refused, UiEvent::finished(false));
  EXPECT_EQ(key_action(refused, WindowKey::Escape, false, false), KeyAction::None);
}

// quit(0) returns Quit{0} at once, with no action from the user, and the status read without a
// quit code is then 0.
TEST(InstallerWindowModel, HandOverQuitsWithItsStatusWithoutTheUser) {
  InstallerWindowModel m = initial_window_model(false);
  EXPECT_EQ(apply_ui_event(m, UiEvent::quit(0)), (Effects{{WindowEffect::Quit{0}}}));
  EXPECT_EQ(window_exit_status(m, std::nullopt), 0u);
}

// Without a quit code, the model's exit_code is returned: 1 before the run finishes. With one, its
// low 32 bits are returned: 0x1'0000'0007 gives 7.
TEST(InstallerWindowModel, ExitStatusIsTheQuitCodeTakenAs32Bits) {
  InstallerWindowModel m = initial_window_model(false);
  EXPECT_EQ(window_exit_status(m, std::nullopt), 1u);
  EXPECT_EQ(window_exit_status(m, 0), 0u);
  EXPECT_EQ(window_exit_status(m, 0x1'0000'0007ull), 7u);
}

// The result is value times dpi over 96, rounded half away from zero: 13 at 144 is 19.5, giving
// 20, and -19.5 gives -20; 2 at 120 is 2.5, giving 3; 1 at 120 is 1.25, giving 1.
TEST(Dpi, ScalingRoundsHalfAwayFromZeroAsMulDivDoes) {
  struct Case {
    int value;
    unsigned dpi;
    int want;
  } cases[] = {{700, 96, 700}, {13, 144, 20}, {-13, 144, -20}, {-12, 144, -18}, {-26, 192, -52},
               {1, 120, 1}, {2, 120, 3}, {-2, 120, -3}, {0, 192, 0}, {540, 144, 810}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " at " + std::to_string(c.dpi));
    EXPECT_EQ(scale_to_dpi(c.value, c.dpi), c.want);
  }
  // These heights match the table's rows -13 at 144 and -26 at 192.
  FontSpec f = font_for_dpi(fonts::kInterface, 144);
  EXPECT_EQ(f.face, "Segoe UI");
  EXPECT_EQ(f.height, -20);
  EXPECT_EQ(f.weight, 400);
  EXPECT_EQ(font_for_dpi(fonts::kWordmark, 192).height, -52);
}

// The client area is the 96 outer size minus the 96 frame, 694 by 511. At 144 it becomes 1041 by
// 766.5, rounded to 767; adding the 8 by 40 frame gives 1049 by 807. Each dimension is then capped
// at the work area, so a work height of 728 gives 728.
TEST(InstallerWindowSize, ScaledClientAreaInTheFrameOfItsDpiClampedToTheWorkArea) {
  const Size frame96{6, 29}, frame144{8, 40}, frame192{10, 52};
  struct Case {
    const char* name;
    unsigned dpi;
    Size frame, work, want;
  } cases[] = {
      {"96: the design's outer size", 96, frame96, {1280, 800}, {700, 540}},
      {"144: one and a half times the client area", 144, frame144, {1920, 1080}, {1049, 807}},
      {"192: twice the client area", 192, frame192, {2560, 1440}, {1398, 1074}},
      {"144 on a screen 768 high: clamped", 144, frame144, {1366, 728}, {1049, 728}},
      {"192 on 1280 x 800: clamped both ways", 192, frame192, {1280, 800}, {1280, 800}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(installer_window_size(c.dpi, frame96, c.frame, c.work), c.want);
  }
  // Only the scaled client area, without the frame.
  EXPECT_EQ(installer_client_size(144, frame96), (Size{1041, 767}));
}

// The second argument is the shortfall: how far the clamped window falls short of the client area
// it wanted, as width and height.
TEST(InstallerLayout, ScaledAndClampedLayouts) {
  // At 96 DPI and full size: the positions of the design.
  InstallerLayout base = layout_installer_window(96, {0, 0});
  EXPECT_EQ(base.wordmark, (ControlRect{20, 20, 660, 30}));
  EXPECT_EQ(base.rule, (ControlRect{20, 54, 660, 2}));
  EXPECT_EQ(base.subtitle, (ControlRect{20, 64, 660, 16}));
  EXPECT_EQ(base.header_line, (ControlRect{20, 84, 660, 18}));
  EXPECT_EQ(base.log_view, (ControlRect{20, 108, 660, 352}));
  EXPECT_EQ(base.status_dot, (ControlRect{20, 474, 14, 16}));
  EXPECT_EQ(base.status_line, (ControlRect{38, 472, 512, 20}));
  EXPECT_EQ(base.close_button, (ControlRect{560, 466, 120, 34}));
  // A negative shortfall (a larger client area) changes nothing.
  EXPECT_EQ(layout_installer_window(96, {-40, -40}), base);

  // At 192 every design rectangle doubles: the log view at 20,108,660,352 becomes 40,216,1320,704.
  InstallerLayout twice = layout_installer_window(192, {0, 0});
  EXPECT_EQ(twice.log_view, (ControlRect{40, 216, 1320, 704}));
  EXPECT_EQ(twice.close_button, (ControlRect{1120, 932, 240, 68}));
  EXPECT_EQ(layout_installer_window(144, {0, 0}).status_line, (ControlRect{57, 708, 768, 30}));

  // Clamped at 150 %: 79 pixels short in height, 10 in width. The terminal view gives up the
  // height; the status line and Close keep their size and move up; widths shrink on the right.
  InstallerLayout clamped = layout_installer_window(144, {10, 79});
  // The unclamped 144 log view is 30,162,990,528; it loses 10 in width and 79 in height. The rows
  // below keep their size and move up by 79: the status dot goes from 711 to 632, and Close from
  // 699 to 620. Close also moves left from 840 to 830.
  EXPECT_EQ(clamped.log_view, (ControlRect{30, 162, 980, 449}));
  EXPECT_EQ(clamped.status_dot, (ControlRect{30, 632, 21, 24}));
  EXPECT_EQ(clamped.status_line, (ControlRect{57, 629, 758, 30}));
  EXPECT_EQ(clamped.close_button, (ControlRect{830, 620, 180, 51}));
  EXPECT_EQ(clamped.wordmark.width, 980);
  // The close button still ends above the bottom of the client area it was laid out for.
  const Size client = installer_client_size(144, {6, 29});
  // The client height at 144 is 767, so with 79 lost the button must end by 688; it ends at 620 +
  // 51 = 671.
  EXPECT_LE(clamped.close_button.y + clamped.close_button.height, client.height - 79);
}

// The origin is the work area's left and top plus half the leftover space, truncated toward zero:
// (1280 - 700) / 2 = 290, (641 - 700) / 2 = -29.5, which gives -29, and 48 + (1232 - 700) / 2 =
// 314.
TEST(CentredOrigin, RoundsTowardZeroAndGoesNegativeOnSmallScreens) {
  EXPECT_EQ(centred_origin(0, 0, 1280, 800, 700, 540), (Point{290, 130}));
  EXPECT_EQ(centred_origin(0, 0, 1281, 801, 700, 540), (Point{290, 130}));
  EXPECT_EQ(centred_origin(0, 0, 640, 480, 700, 540), (Point{-30, -30}));
  EXPECT_EQ(centred_origin(0, 0, 641, 480, 700, 540), (Point{-29, -30}));  // -29.5 toward zero
  // A taskbar on the left or top moves the work area, and the window with it.
  EXPECT_EQ(centred_origin(48, 0, 1232, 800, 700, 540), (Point{314, 130}));
}

}  // namespace
}  // namespace varo::testing
