/*
 * Pins the UTF-8 and formatting helpers: line splitting, single code point decoding, Unicode
 * trimming, validation, quoting for display, lower-case hex and parent paths, mostly as case
 * tables traced by name.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varo {
namespace {

using Lines = std::vector<std::string_view>;

// A final break adds no line and CR LF counts once; with lone_cr_breaks a CR not followed by LF
// also ends a line, so CR CR LF gives a, an empty line and b.
TEST(SplitLines, BreaksAtLineFeedsAndOptionallyAtLoneCarriageReturns) {
  struct Case {
    const char* name;
    std::string text;
    Lines lf_only, any_break;
  } cases[] = {
      {"empty", "", {}, {}},
      {"one line without a break", "a", {"a"}, {"a"}},
      {"a final break adds no line", "a\n", {"a"}, {"a"}},
      {"CR LF is one break", "a\r\nb\r\n", {"a", "b"}, {"a", "b"}},
      {"empty lines in between stay", "a\n\nb", {"a", "", "b"}, {"a", "", "b"}},
      {"a lone CR stays inside a line unless it breaks", "a\rb\nc", {"a\rb", "c"}, {"a", "b", "c"}},
      {"CR at the very end", "a\r", {"a"}, {"a"}},
      {"only breaks", "\n\r\n", {"", ""}, {"", ""}},
      {"CR CR LF", "a\r\r\nb", {"a\r", "b"}, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_lines(c.text), c.lf_only);
    EXPECT_EQ(split_lines(c.text, /*lone_cr_breaks=*/true), c.any_break);
  }
}

// An invalid lead or a missing continuation reports the first byte itself as value, with length 1
// and valid false, so decoding steps one byte and goes on.
TEST(CodePointAt, StepsOverSequencesAndSingleInvalidBytes) {
  struct Case {
    const char* name;
    std::string text;
    char32_t value;
    size_t length;
    bool valid;
  } cases[] = {
      {"ASCII", "A", U'A', 1, true},
      {"two bytes", "\xC3\xA9", U'\u00E9', 2, true},
      {"three bytes", "\xE2\x80\xA8", U'\u2028', 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"a lone continuation byte", "\x80", 0x80, 1, false},
      {"truncated at the end", "\xE2\x80", 0xE2, 1, false},
      // Without the continuation check "\xE2\x80(" would decode as U+2028, a line separator.
      {"a continuation byte missing before ASCII", "\xE2\x80(", 0xE2, 1, false},
      {"a byte no sequence begins with", "\xFF", 0xFF, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CodePoint cp = code_point_at(c.text, 0);
    EXPECT_EQ(cp.value, c.value);
    EXPECT_EQ(cp.length, c.length);
    EXPECT_EQ(cp.valid, c.valid);
  }
}

TEST(TrimUnicode, NeverTakesBrokenSequencesForWhiteSpace) {
  EXPECT_EQ(trim_unicode("\xE2\x80\xA8 x \xC2\xA0"), "x");
  // A lead byte cut short by ASCII is kept, not decoded as a line separator and trimmed.
  EXPECT_EQ(trim_unicode("\xE2\x80(x"), "\xE2\x80(x");
}

// Surrogates and overlong forms are rejected though their bytes follow the sequence pattern.
TEST(IsUtf8, AcceptsExactlyWhatDecodingLeavesUnchanged) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("agent \xE2\x82\xAC"));
  EXPECT_FALSE(is_utf8("agent \x81"));
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_utf8("\xC0\xAF"));      // overlong
}

TEST(QuotedForDisplay, EscapesQuotesBackslashesAndEveryControlCharacter) {
  struct Case {
    const char* name;
    std::string text, shown;
  } cases[] = {
      {"plain", "RUNNING", R"("RUNNING")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"the named escapes", std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"other C0 and DEL", "\x1b[0m\x01\x7f", R"("\u{1b}[0m\u{1}\u{7f}")"},
      {"C1 (NEL)", "\xC2\x85", R"("\u{85}")"},
      {"other non-ASCII is kept", "\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"an invalid byte is kept as it is", "a\xFF", "\"a\xFF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted_for_display(c.text), c.shown);
  }
}

TEST(Hex, NumbersAndBytesInLowerCase) {
  EXPECT_EQ(to_hex_lower(0), "0");
  EXPECT_EQ(to_hex_lower(0xDEADBEEF), "deadbeef");
  EXPECT_EQ(bytes_hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(bytes_hex_lower(""), "");
}

// Backslash and slash both count as separators; a bare name has an empty parent.
TEST(ParentDirectory, CutsAtTheLastSeparatorOfEitherKind) {
  EXPECT_EQ(parent_directory(R"(C:\ProgramData\Varo\installer.log)"), R"(C:\ProgramData\Varo)");
  EXPECT_EQ(parent_directory("C:/a/b"), "C:/a");
  EXPECT_EQ(parent_directory("agent.exe"), "");
}

}  // namespace
}  // namespace varo
