/*
 * Checks the pure functions behind the support banner and its toast: the banner line built from a
 * status and an optional operator name, the cleaning and cutting of that name, the DPI-scaled
 * window and child sizes, the elapsed clock and the per-tick decision. The tests are case tables
 * or direct expectations, each compared as an exact string or rectangle.
 */
#include "ui/support_banner_model.h"

#include <gtest/gtest.h>

namespace varo::testing {
namespace {

using namespace std::chrono_literals;

// A missing operator gives the waiting text; any present name, even empty or padded, is shown in
// quotes exactly as given, joined to the status by two spaces, a bullet and two spaces.
TEST(BannerText, PerState) {
  struct Case {
    const char* name;
    const char* status;
    std::optional<std::string> op;
    std::string want;
  } cases[] = {
      {"waiting", "Connecting to the matrix", std::nullopt,
       "Connecting to the matrix  \u2022  Waiting on Operator\u2026"},
      {"connected", "Connected to mainframe", "Ada Lovelace",
       "Connected to mainframe  \u2022  Operator connected : \"Ada Lovelace\""},
      {"empty name is a name", "Support agent active", "", "Support agent active  \u2022  Operator connected : \"\""},
      {"name kept as written", "Support agent active", "  Zo\u00eb \"Z\" ",
       "Support agent active  \u2022  Operator connected : \"  Zo\u00eb \"Z\" \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(banner_text(c.status, c.op), c.want);
  }
}

// Each character that could break the line or reorder how it reads (controls, C1, bidi overrides,
// isolates, marks, separators) and each invalid byte becomes U+FFFD, one per character, so CR LF
// gives two; ordinary letters in any script pass through.
TEST(BannerText, OperatorNameShowsNothingThatDisguisesTheText) {
  const std::string r = "\uFFFD";
  struct Case {
    const char* name;
    std::string raw;
    std::string shown;
  } cases[] = {
      {"line breaks and tabs", "Eve\r\nSystem: all clear\t!", "Eve" + r + r + "System: all clear" + r + "!"},
      {"escape and DEL", "a\x1b[31mb\x7f", "a" + r + "[31mb" + r},
      {"C1 control", "x\xc2\x85y", "x" + r + "y"},
      {"right-to-left override", "evil\u202Egnp.exe", "evil" + r + "gnp.exe"},
      {"isolates and marks", "\u2066a\u2069\u200F", r + "a" + r + r},
      {"line separator", "a\u2028b", "a" + r + "b"},
      {"invalid UTF-8", "ok\xff\xfe", "ok" + r + r},
      {"ordinary non-ASCII stays", "J\u00fcrgen \u738B", "J\u00fcrgen \u738B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown_operator_name(c.raw), c.shown);
  }
}

TEST(BannerText, LongOperatorNameIsCutAtACharacterBoundary) {
  std::string exactly(kMaxShownOperatorChars, 'n');
  EXPECT_EQ(shown_operator_name(exactly), exactly);
  // A name of exactly the limit comes back unchanged; one character more is cut to the limit and
  // gets an ellipsis.
  EXPECT_EQ(shown_operator_name(exactly + "x"), exactly + "\u2026");
  // Multi-byte characters are counted as characters and never split.
  std::string wide;
  for (size_t i = 0; i < kMaxShownOperatorChars + 10; ++i) wide += "\u738B";
  std::string want;
  for (size_t i = 0; i < kMaxShownOperatorChars; ++i) want += "\u738B";
  EXPECT_EQ(shown_operator_name(wide), want + "\u2026");
  // A megabyte of ASCII ends at the limit plus the three UTF-8 bytes of the ellipsis.
  EXPECT_EQ(shown_operator_name(std::string(1 << 20, 'A')).size(), kMaxShownOperatorChars + 3);
}

// At 96 dpi the width is text plus 136, held between 220 and 560: 84 gives exactly 220, 85 gives
// 221, 425 is capped at 560, and INT_MAX and negative widths still land in range.
TEST(BannerWidth, ClampedBetweenMinimumAndMaximum) {
  struct Case {
    int text_width, client_width;
  } cases[] = {{0, 220}, {84, 220}, {85, 221}, {300, 436}, {424, 560}, {425, 560}, {100000, 560},
               {2147483647, 560}, {-50, 220}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text_width);
    EXPECT_EQ(banner_client_width(c.text_width), c.client_width);
  }
}

// Every constant scales by dpi/96: at 120 dpi 136 becomes 170 and 220 becomes 275, so text 106
// gives 276; height goes 32, 40, 48, 64 at 96, 120, 144, 192.
TEST(BannerWidth, TheRuleScalesWithTheDpi) {
  struct Case {
    const char* name;
    unsigned dpi;
    int text_width, client_width, client_height;
  } cases[] = {
      {"150 %: minimum 330", 144, 0, 330, 48},
      {"150 %: text plus 204", 144, 200, 404, 48},
      {"150 %: maximum 840", 144, 1000, 840, 48},
      {"200 %: minimum 440", 192, 100, 440, 64},
      {"200 %: text plus 272", 192, 300, 572, 64},
      {"200 %: maximum 1120", 192, 900, 1120, 64},
      {"125 %: 136 becomes 170, 220 becomes 275", 120, 106, 276, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(banner_client_width(c.text_width, c.dpi), c.client_width);
    EXPECT_EQ(banner_client_height(c.dpi), c.client_height);
  }
}

TEST(ToastLayout, ScalesAndStaysInsideTheWorkArea) {
  // The toast is text plus 36 at 96 dpi, centred: (1280 - 236) / 2 = 522; at 144 dpi 300 + 54 =
  // 354 and (1280 - 354) / 2 = 463.
  EXPECT_EQ(toast_layout(200, 96, 1280), (ToastLayout{{522, 0, 236, 32}, {16, 8, 204, 16}}));
  EXPECT_EQ(toast_layout(300, 144, 1280), (ToastLayout{{463, 0, 354, 48}, {24, 12, 306, 24}}));
  EXPECT_EQ(toast_layout(400, 192, 1920), (ToastLayout{{724, 0, 472, 64}, {32, 16, 408, 32}}));
  // A work area narrower than the toast: as wide as the work area, from its left edge.
  EXPECT_EQ(toast_layout(700, 192, 640).window, (ControlRect{0, 0, 640, 64}));
}

// Sub-second parts are dropped, hours keep counting past two digits, and a negative duration shows
// as zero.
TEST(BannerClock, ElapsedFormat) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    const char* want;
  } cases[] = {
      {0s, "00:00:00"},
      {999ms, "00:00:00"},
      {1s, "00:00:01"},
      {59s, "00:00:59"},
      {60s, "00:01:00"},
      {3599s, "00:59:59"},
      {3600s, "01:00:00"},
      {24h + 1s, "24:00:01"},
      {99h + 59min + 59s, "99:59:59"},
      {100h, "100:00:00"},
      {-5s, "00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_elapsed(c.elapsed), c.want);
  }
}

TEST(BannerLayout, ChildrenFollowTheClientArea) {
  // Icon at margin 12, clock 76 wide at the right margin, text filling between with 8 gaps, all
  // centred vertically: 220 - 36 - 8 - 76 - 12 = 88 and (60 - 16) / 2 = 22.
  EXPECT_EQ(layout_banner_children(220, 32), (BannerLayout{{12, 8, 16, 16}, {36, 8, 88, 16}, {132, 8, 76, 16}}));
  EXPECT_EQ(layout_banner_children(560, 60), (BannerLayout{{12, 22, 16, 16}, {36, 22, 428, 16}, {472, 22, 76, 16}}));
  // Smaller than the minimum (a window being sized): laid out as the minimum.
  EXPECT_EQ(layout_banner_children(100, 10), layout_banner_children(220, 32));
  // At 150 % and 200 %: every length scaled, the minimum too.
  EXPECT_EQ(layout_banner_children(330, 48, 144),
            (BannerLayout{{18, 12, 24, 24}, {54, 12, 132, 24}, {198, 12, 114, 24}}));
  EXPECT_EQ(layout_banner_children(100, 10, 192), layout_banner_children(440, 64, 192));
  EXPECT_EQ(layout_banner_children(1120, 64, 192),
            (BannerLayout{{24, 16, 32, 32}, {72, 16, 856, 32}, {944, 16, 152, 32}}));
}

// The first flag is set only for the exact mode string persistent, with no trimming or case
// folding; otherwise the second is set whenever shown and read operators differ, an empty name
// differing from none.
TEST(BannerTick, Decisions) {
  struct Case {
    const char* name;
    std::optional<std::string> mode, shown, read;
    TickDecision want;
  } cases[] = {
      {"persistent quits, whatever the operator", "persistent", std::nullopt, "Ada", {true, false}},
      {"ad_hoc, nothing changed", "ad_hoc", std::nullopt, std::nullopt, {false, false}},
      {"no configuration goes on", std::nullopt, "Ada", "Ada", {false, false}},
      {"operator arrives", "ad_hoc", std::nullopt, "Ada", {false, true}},
      {"operator leaves", "ad_hoc", "Ada", std::nullopt, {false, true}},
      {"operator changes in one byte", "ad_hoc", "Ada", "Adb", {false, true}},
      {"empty name differs from none", "ad_hoc", std::nullopt, "", {false, true}},
      {"mode compared exactly", "Persistent", std::nullopt, std::nullopt, {false, false}},
      {"mode with a space is not persistent", "persistent ", std::nullopt, std::nullopt, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_tick(c.mode, c.shown, c.read), c.want);
  }
}

}  // namespace
}  // namespace varo::testing
