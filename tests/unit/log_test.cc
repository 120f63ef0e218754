/*
 * Tests the logger in two layers: format_line, format_timestamp and Filter, which turn a time,
 * level, message and fields into text or a yes/no, and the global logger that setup installs over
 * a System built from FakeWindows. After setup, each event that passes the filter goes plain to
 * the log file (when the file could be opened) and styled to the console. A file write that fails
 * after setup is reported on standard error. reset_for_tests must clear the global state before
 * each setup, since a second setup exits the run.
 */
#include "startup/log.h"

#include <gtest/gtest.h>

#include "fake_windows.h"

namespace varo::log {
namespace {

using testing::FakeWindows;

constexpr const char* kLog = R"(C:\ProgramData\Varo\installer.log)";
// 2024-03-01T09:15:42.123456789Z
constexpr int64_t kMarch1 = 1709284542'123456789LL;

// The nanoseconds are cut to microseconds, not rounded: 123456789 ns shows as .123456. A text
// field is quoted and a number is not.
TEST(LogFormatTest, FileLineMatchesTheDocumentedExample) {
  std::string line = format_line(kMarch1, Level::Warn, "force-killing process",
                                 {Field::number("pid", 4242), Field::text("what", "leftover varo-agent process")},
                                 false);
  EXPECT_EQ(line, "2024-03-01T09:15:42.123456Z  WARN force-killing process pid=4242 what=\"leftover varo-agent process\"\n");
}

// The console keeps the same layout and adds styling codes around the timestamp, the level, each
// field name and each '='. An error field shows only its outermost context, not the inner 'root'.
TEST(LogFormatTest, ConsoleLineAddsAnsiStylingAroundTheSameLayout) {
  std::string line = format_line(kMarch1, Level::Warn, "copy to C:\\x failed; retrying after 2s",
                                 {Field::number("attempt", 1), Field::error("error", Error("root").context("Access is denied."))},
                                 true);
  EXPECT_EQ(line,
            "\x1b[2m2024-03-01T09:15:42.123456Z\x1b[0m \x1b[33m WARN\x1b[0m copy to C:\\x failed; retrying after 2s "
            "\x1b[3mattempt\x1b[0m\x1b[2m=\x1b[0m1 \x1b[3merror\x1b[0m\x1b[2m=\x1b[0mAccess is denied.\n");
}

// Level names are padded on the left to five characters so that messages line up. A missing time
// is written as '<unknown time>'.
TEST(LogFormatTest, LevelsAreRightAlignedAndColouredByLevel) {
  struct Case {
    Level level;
    const char* text;
    const char* colour;
  };
  const Case cases[] = {{Level::Trace, "TRACE", "35"}, {Level::Debug, "DEBUG", "34"}, {Level::Info, " INFO", "32"},
                        {Level::Warn, " WARN", "33"},  {Level::Error, "ERROR", "31"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_line(std::nullopt, c.level, "m", {}, false), std::string("<unknown time> ") + c.text + " m\n");
    EXPECT_EQ(format_line(std::nullopt, c.level, "m", {}, true),
              std::string("\x1b[2m<unknown time>\x1b[0m \x1b[") + c.colour + "m" + c.text + "\x1b[0m m\n");
  }
}

// The seconds are floored and the microseconds count up from them, so -1 s with 500000 µs lands
// half a second before the epoch. Years beyond four digits, and years below zero, gain a sign.
TEST(LogFormatTest, TimestampsCoverTheWholeCalendar) {
  struct Case {
    const char* name;
    int64_t seconds;
    uint32_t micros;
    const char* text;
  };
  const Case cases[] = {
      {"epoch", 0, 0, "1970-01-01T00:00:00.000000Z"},
      {"leap day", 951782400 + 86399, 999999, "2000-02-29T23:59:59.999999Z"},
      {"end of 9999", 253402300799, 1, "9999-12-31T23:59:59.000001Z"},
      {"year 10000 gets a plus", 253402300800, 0, "+10000-01-01T00:00:00.000000Z"},
      {"year 1 BC is 0000", -62167219200, 0, "0000-01-01T00:00:00.000000Z"},
      {"negative year has five characters", -62198755200, 0, "-0001-01-01T00:00:00.000000Z"},
      {"before 1970", -1, 500000, "1969-12-31T23:59:59.500000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_timestamp(c.seconds, c.micros), c.text);
  }
}

TEST(LogFormatTest, FieldValuesByKind) {
  struct Case {
    const char* name;
    Field field;
    const char* written;
  };
  const Case cases[] = {
      {"negative number", Field::number("n", -7), " n=-7"},
      {"quote and backslash", Field::text("what", R"(say "hi" \o/)"), R"( what="say \"hi\" \\o/")"},
      {"line breaks and tab", Field::text("t", "a\r\nb\tc"), R"( t="a\r\nb\tc")"},
      {"other controls in hex", Field::text("t", std::string("\x1b[0m\x01\x7f", 6) + "\xC2\x85"),
       R"( t="\u{1b}[0m\u{1}\u{7f}\u{85}")"},
      {"non-ASCII untouched", Field::text("t", "Zürich \u3000"), " t=\"Zürich \u3000\""},
      {"empty text", Field::text("t", ""), " t=\"\""},
      {"error is its outermost message, unquoted", Field::error("error", Error("inner \"x\"").context("outer\nline 2")),
       " error=outer\nline 2"},
      {"OS error text", Field::error("error", std::string("Access is denied. (os error 5)")),
       " error=Access is denied. (os error 5)"},
      {"path unquoted", Field::path("path", R"(C:\Program Files\Varo\varo-agent.exe.new)"),
       R"( path=C:\Program Files\Varo\varo-agent.exe.new)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = format_line(std::nullopt, Level::Warn, "m", {c.field}, false);
    EXPECT_EQ(line, std::string("<unknown time>  WARN m") + c.written + "\n");
  }
}

// A bare level covers every target. 'target=level' covers that target and those below it at a '::'
// boundary, and the longest match wins, so 'varo_installer' does not reach 'varo_installer_extra'.
// A target that no directive covers is disabled.
TEST(LogFilterTest, DirectivesChooseByMostSpecificTarget) {
  const char* install = kInstallTarget;
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  // Level names ignore case, and 'off' disables a target. An empty directive between commas is
  // skipped, and a later bare level replaces an earlier one, so 'info,,warn' drops Info.
  const Case cases[] = {
      {"info,varo_installer=info", Level::Info, "hyper::client", true},
      {"info,varo_installer=info", Level::Debug, install, false},
      {"info,varo_installer=info", Level::Warn, install, true},
      {"warn", Level::Warn, install, true},
      {"warn", Level::Error, install, true},
      {"warn", Level::Info, install, false},
      {"error", Level::Warn, install, false},
      {"ERROR", Level::Error, install, true},
      {"error,varo_installer::install=trace", Level::Debug, install, true},
      {"error,varo_installer::install=trace", Level::Warn, "varo_installer::ui", false},
      {"warn,varo_installer=off", Level::Error, install, false},
      {"varo_installer=warn", Level::Error, "other", false},
      {"varo_installer=warn", Level::Warn, "varo_installer_extra", false},
      {"info,,warn", Level::Info, install, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " @ " + c.target);
    auto filter = Filter::parse(c.directives);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled);
  }
  // One bad directive refuses the whole text. That includes a bare word that is not a level, an
  // empty target or level, and a space or non-ASCII letter in a target.
  for (const char* bad : {"", ",", "loud", "wran", "varo_installer", "varo_installer=loud", "=warn", "a b=warn", "warn=", "info,vä=warn"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Filter::parse(bad).has_value());
  }
}

class InstalledLogTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_for_tests(); }
  void TearDown() override { reset_for_tests(); }
  // System is built here, after the test has set the fake's time, environment and faults. sys_ is
  // optional so that it can be built this late and rebuilt for a second run.
  void install() {
    sys_.emplace(fw.system());
    setup(*sys_);
  }
  FakeWindows fw;
  std::optional<System> sys_;
};

// setup alone creates the folder and an empty log before any event. The default filter drops Debug
// on the install target but passes Info on other::crate.
TEST_F(InstalledLogTest, EventsReachConsoleAndFileAndTheFolderIsCreated) {
  fw.system_ns = kMarch1;
  ASSERT_FALSE(fw.has_file(kLog));
  install();
  EXPECT_TRUE(fw.directories.count(FakeWindows::key(R"(C:\ProgramData\Varo)")));
  EXPECT_EQ(fw.file(kLog), "");
  warn("tasklist /FI IMAGENAME query failed", {Field::error("error", std::string("boom")), Field::text("image", "varo-agent.exe")});
  const std::string plain = "2024-03-01T09:15:42.123456Z  WARN tasklist /FI IMAGENAME query failed error=boom image=\"varo-agent.exe\"\n";
  EXPECT_EQ(fw.file(kLog), plain);
  EXPECT_EQ(fw.out,
            "\x1b[2m2024-03-01T09:15:42.123456Z\x1b[0m \x1b[33m WARN\x1b[0m tasklist /FI IMAGENAME query failed "
            "\x1b[3merror\x1b[0m\x1b[2m=\x1b[0mboom \x1b[3mimage\x1b[0m\x1b[2m=\x1b[0m\"varo-agent.exe\"\n");
  event(Level::Debug, kInstallTarget, "hidden by the default filter");
  event(Level::Info, "other::crate", "shown by the default filter");
  EXPECT_NE(fw.file(kLog)->find("  INFO shown by the default filter\n"), std::string::npos);
  EXPECT_EQ(fw.file(kLog)->find("hidden"), std::string::npos);
  EXPECT_TRUE(fw.err.empty());
}

// Without reset_for_tests the second setup would be fatal. The file is appended to, so the earlier
// run's text stays first.
TEST_F(InstalledLogTest, SecondRunAppendsAfterTheFirst) {
  fw.put_file(kLog, "earlier run\n");
  install();
  warn("could not remove backup X (non-fatal)");
  reset_for_tests();
  install();
  warn("second");
  std::string text = *fw.file(kLog);
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
  size_t first = text.find("could not remove backup X (non-fatal)\n");
  size_t second = text.find(" WARN second\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

// An unset, empty or unparsable VARO_LOG leaves the default filter in place, with nothing written
// to standard error. A valid 'error' drops even the Warn event.
TEST_F(InstalledLogTest, FilterVariableSelectsEventsAndInvalidTextFallsBackSilently) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool warn_written;
    bool info_written;
  };
  const Case cases[] = {
      {"unset", std::nullopt, true, true},
      {"warn", "warn", true, false},
      {"error", "error", false, false},
      {"invalid", "loud!!", true, true},
      {"empty", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_for_tests();
    fw.out.clear();
    fw.err.clear();
    fw.files.clear();
    fw.environment.clear();
    if (c.value) fw.environment["VARO_LOG"] = *c.value;
    install();
    warn("w-event");
    event(Level::Info, "x", "i-event");
    EXPECT_EQ(fw.out.find("w-event") != std::string::npos, c.warn_written);
    EXPECT_EQ(fw.file(kLog)->find("w-event") != std::string::npos, c.warn_written);
    EXPECT_EQ(fw.out.find("i-event") != std::string::npos, c.info_written);
    EXPECT_TRUE(fw.err.empty());
  }
}

// A log that cannot be written at setup is dropped quietly: the old text is kept, events go to the
// console only, and standard error stays empty.
TEST_F(InstalledLogTest, ReadOnlyLogFileLeavesTheConsoleOnly) {
  fw.put_file(kLog, "old\n");
  fw.fault(kLog).write_denied = true;
  install();
  warn("force-killing process", {Field::number("pid", 1)});
  EXPECT_EQ(fw.file(kLog), "old\n");
  EXPECT_NE(fw.out.find("force-killing process"), std::string::npos);
  EXPECT_TRUE(fw.err.empty());
}

// A write that fails after setup is instead reported on standard error once per event, and the
// console output goes on.
TEST_F(InstalledLogTest, FailedFileWriteIsReportedOnStandardErrorAndConsoleGoesOn) {
  install();
  fw.fault(kLog).write_denied = true;
  warn("first");
  warn("second");
  EXPECT_NE(fw.out.find("second"), std::string::npos);
  EXPECT_EQ(fw.err,
            std::string("failed to write to ") + kLog + ": " + FakeWindows::kAccessDenied + "\n" +
                "failed to write to " + kLog + ": " + FakeWindows::kAccessDenied + "\n");
}

// The fake models process exit as a FakeExit exception. The inner catch checks for status 1 and
// rethrows so that EXPECT_THROW still sees the type.
TEST_F(InstalledLogTest, NothingIsWrittenBeforeSetupAndASecondSetupIsFatal) {
  warn("before setup");
  EXPECT_TRUE(fw.out.empty());
  install();
  EXPECT_THROW(
      {
        try {
          setup(*sys_);
        } catch (const testing::FakeExit& e) {
          EXPECT_EQ(e.status, 1);
          throw;
        }
      },
      testing::FakeExit);
  EXPECT_EQ(fw.err, "failed to set global default subscriber\n");
}

}  // namespace
}  // namespace varo::log
