#include "ui/installer_window_model.h"

#include <gtest/gtest.h>

namespace varo::testing {
namespace {

using Effects = std::vector<WindowEffect>;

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

TEST(InstallerWindowModel, InstallLookAppliesLinesStatusAndIgnoresOperator) {
  InstallerWindowModel m = initial_window_model(false);
  EXPECT_EQ(apply_ui_event(m, UiEvent::line("Varo Endpoint Installer")),
            (Effects{{WindowEffect::AppendLine{"Varo Endpoint Installer\r\n"}}}));
  // A line feed of the line's own is passed on untouched; only the added CR LF breaks lines.
  EXPECT_EQ(apply_ui_event(m, UiEvent::line("enroll said:\nbad key")),
            (Effects{{WindowEffect::AppendLine{"enroll said:\nbad key\r\n"}}}));
  EXPECT_EQ(apply_ui_event(m, UiEvent::line("")), (Effects{{WindowEffect::AppendLine{"\r\n"}}}));
  EXPECT_EQ(apply_ui_event(m, UiEvent::status("Installation complete.")),
            (Effects{{WindowEffect::SetStatus{"Installation complete."}}}));
  EXPECT_EQ(apply_ui_event(m, UiEvent::operator_name("Ada")), Effects{});
  EXPECT_EQ(apply_ui_event(m, UiEvent::operator_name(std::nullopt)), Effects{});
  EXPECT_FALSE(m.closable);
  EXPECT_EQ(m.exit_code, 1u);
}

TEST(InstallerWindowModel, SupportLookSendsStatusAndOperatorToTheBannerOnly) {
  InstallerWindowModel m = initial_window_model(true);
  EXPECT_TRUE(m.closable);
  EXPECT_EQ(apply_ui_event(m, UiEvent::line("Varo Endpoint Installer")), Effects{});
  EXPECT_EQ(apply_ui_event(m, UiEvent::status("Connected to mainframe")),
            (Effects{{WindowEffect::BannerStatus{"Connected to mainframe"}}}));
  EXPECT_EQ(apply_ui_event(m, UiEvent::operator_name("Ada")), (Effects{{WindowEffect::BannerOperator{"Ada"}}}));
  EXPECT_EQ(apply_ui_event(m, UiEvent::operator_name(std::nullopt)),
            (Effects{{WindowEffect::BannerOperator{std::nullopt}}}));
  EXPECT_EQ(apply_ui_event(m, UiEvent::finished(true)), Effects{});
  EXPECT_EQ(m.exit_code, 0u);
}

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
  EXPECT_EQ(command_action(m, control_id::kCloseButton), CloseAction::Default);
  apply_ui_event(m, UiEvent::finished(true));
  EXPECT_EQ(close_request_action(m), CloseAction::Quit);
  EXPECT_EQ(command_action(m, control_id::kCloseButton), CloseAction::Quit);
  EXPECT_EQ(command_action(m, control_id::kCancelMenu), CloseAction::Default);
  EXPECT_EQ(command_action(m, control_id::kEndSupportSession), CloseAction::EndSupportSession);
  EXPECT_EQ(window_exit_status(m, std::nullopt), 0u);

  InstallerWindowModel support = initial_window_model(true);
  EXPECT_EQ(close_request_action(support), CloseAction::EndSupportSession);
}

TEST(InstallerWindowModel, HandOverQuitsWithItsStatusWithoutTheUser) {
  InstallerWindowModel m = initial_window_model(false);
  EXPECT_EQ(apply_ui_event(m, UiEvent::quit(0)), (Effects{{WindowEffect::Quit{0}}}));
  EXPECT_EQ(window_exit_status(m, std::nullopt), 0u);
}

TEST(InstallerWindowModel, ExitStatusIsTheQuitCodeTakenAs32Bits) {
  InstallerWindowModel m = initial_window_model(false);
  EXPECT_EQ(window_exit_status(m, std::nullopt), 1u);
  EXPECT_EQ(window_exit_status(m, 0), 0u);
  EXPECT_EQ(window_exit_status(m, 0x1'0000'0007ull), 7u);
}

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
