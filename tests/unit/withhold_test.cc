#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/redact.h"
#include "fake_windows.h"
#include "startup/log.h"

namespace varo {
namespace {

using testing::FakeWindows;

struct Case {
  const char* name;
  std::string text;
  std::string secret;
  std::string shown;
};

void expect_shown(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withhold(c.text, c.secret), c.shown);
  }
}

TEST(Withhold, ReplacesEveryOccurrenceOfTheKeysBytes) {
  expect_shown({
      {"in a line", "enroll --code K3y-99 failed", "K3y-99", "enroll --code [enrollment key] failed"},
      {"twice and at both ends", "K3y-9999K3y-9999 said K3y-9999", "K3y-9999",
       "[enrollment key][enrollment key] said [enrollment key]"},
      {"across lines", "a\nkey=abcdefgh\r\nabcdefgh", "abcdefgh", "a\nkey=[enrollment key]\r\n[enrollment key]"},
      {"other case is other bytes", "ABCDEFGH abcdefgh", "abcdefgh", "ABCDEFGH [enrollment key]"},
      {"a key with quotes and backslashes", R"(code "a\"b" ok)", R"("a\"b")", "code [enrollment key] ok"},
      {"overlapping: left to right", "aaaaaaaaa", "aaaaaaaa", "[enrollment key]a"},
      {"a long key inside a word", "xK3y-9999x", "K3y-9999", "x[enrollment key]x"},
      {"no key given", "nothing to hide", "", "nothing to hide"},
      {"empty text", "", "abc", ""},
  });
}

// A key shorter than 8 bytes is also a common piece of text: it is withheld where it stands
// alone, and left where a letter, a digit, "-" or "_" joins it on either side.
TEST(Withhold, AShortKeyIsWithheldOnlyWhereItStandsAlone) {
  expect_shown({
      {"a one-byte key on its own", "enroll --code 1 failed", "1", "enroll --code [enrollment key] failed"},
      {"inside numbers and words", "PID 1412 v1.2 a1 1b 10", "1", "PID 1412 v1.2 a1 1b 10"},
      {"before a full stop", "version 1.2", "1", "version [enrollment key].2"},
      {"joined by - or _", "x-1 1_y -1- _1_", "1", "x-1 1_y -1- _1_"},
      {"at both ends of the text", "1 and 1", "1", "[enrollment key] and [enrollment key]"},
      {"between punctuation", "code=1&x=(1)\n\"1\"", "1", "code=[enrollment key]&x=([enrollment key])\n\"[enrollment key]\""},
      {"a skipped occurrence before one that stands alone", "11 1", "1", "11 [enrollment key]"},
      {"seven bytes inside a word", "xABCDEFGx ABCDEFG", "ABCDEFG", "xABCDEFGx [enrollment key]"},
      {"an encoded form stands alone too", "q=a%20b&r=xa%20b", "a b", "q=[enrollment key]&r=xa%20b"},
  });
}

// The agent may echo its key inside a URL, a form body or JSON: each of those spellings is the
// key too.
TEST(Withhold, ReplacesTheKeysEncodedForms) {
  const std::string key = "a b/\"c\\\u00e9+\n";  // space, slash, quote, backslash, e-acute, plus, line feed
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"percent-encoded", "GET /enroll?code=a%20b%2F%22c%5C%C3%A9%2B%0A&x=1", "GET /enroll?code=[enrollment key]&x=1"},
      {"percent-encoded, lower-case hex", "code=a%20b%2f%22c%5c%c3%a9%2b%0a", "code=[enrollment key]"},
      {"form body", "code=a+b%2F%22c%5C%C3%A9%2B%0A;", "code=[enrollment key];"},
      {"JSON string", R"({"code":"a b/\"c\\é+\n"})", R"({"code":"[enrollment key]"})"},
      {"JSON string, ASCII only", R"({"code":"a b/\"c\\\u00e9+\n"})", R"({"code":"[enrollment key]"})"},
      {"JSON string, ASCII only, upper-case hex", R"("a b/\"c\\\u00E9+\n")", R"("[enrollment key]")"},
      {"raw and encoded together", "a b/\"c\\\u00e9+\n = a%20b%2F%22c%5C%C3%A9%2B%0A",
       "[enrollment key] = [enrollment key]"},
      {"a prefix of an encoded form is not the key", "a%20b%2F", "a%20b%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withhold(c.text, key), c.shown);
  }
  // A key that no encoding changes has one form.
  EXPECT_EQ(withheld_forms("Abc-123_x.y~z"), std::vector<std::string>{"Abc-123_x.y~z"});
  EXPECT_TRUE(withheld_forms("").empty());
  // A key beyond the basic plane is written as a surrogate pair by ASCII-only JSON writers.
  EXPECT_EQ(withhold(R"(k=\ud83d\ude00!)", "\U0001F600!"), "k=[enrollment key]");
}

// The installer log and its console output: the key is withheld in the message and in every
// field, also where escaping would change how its bytes are written.
TEST(Withhold, TheLoggerShowsThePlaceholderOnBothOutputs) {
  log::reset_for_tests();
  FakeWindows fw;
  System sys = fw.system();
  log::setup(sys);
  const std::string key = "s3\"cr\\et";
  log::warn("enroll said " + key, {log::Field::text("what", "--code " + key), log::Field::error("error", "bad " + key),
                                   log::Field::path("path", R"(C:\)" + key)});
  log::withhold(key);
  log::warn("enroll said " + key, {log::Field::text("what", "--code " + key), log::Field::error("error", "bad " + key),
                                   log::Field::path("path", R"(C:\)" + key)});
  log::reset_for_tests();

  const std::string file = *fw.file(R"(C:\ProgramData\Varo\installer.log)");
  // Before the key is known to the logger it goes out as it is: the withholding is what hides it.
  const size_t first_line_end = file.find('\n');
  ASSERT_NE(first_line_end, std::string::npos);
  EXPECT_NE(file.substr(0, first_line_end).find("s3\\\"cr\\\\et"), std::string::npos);
  const std::string after = file.substr(first_line_end + 1);
  EXPECT_NE(after.find("WARN enroll said [enrollment key] what=\"--code [enrollment key]\" error=bad [enrollment key] "
                       "path=C:\\[enrollment key]\n"),
            std::string::npos)
      << after;
  EXPECT_EQ(after.find("s3"), std::string::npos) << after;
  const std::string console_after = fw.out.substr(fw.out.find('\n') + 1);
  EXPECT_NE(console_after.find("[enrollment key]"), std::string::npos);
  EXPECT_EQ(console_after.find("s3"), std::string::npos) << console_after;
}

}  // namespace
}  // namespace varo
