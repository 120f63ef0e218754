#include <gtest/gtest.h>

#include "core/redact.h"
#include "fake_windows.h"
#include "startup/log.h"

namespace varo {
namespace {

using testing::FakeWindows;

TEST(Withhold, ReplacesEveryOccurrenceOfTheKeysBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::string secret;
    std::string shown;
  } cases[] = {
      {"in a line", "enroll --code K3y-99 failed", "K3y-99", "enroll --code [enrollment key] failed"},
      {"twice and at both ends", "K3yK3y said K3y", "K3y",
       "[enrollment key][enrollment key] said [enrollment key]"},
      {"across lines", "a\nkey=abc\r\nabc", "abc", "a\nkey=[enrollment key]\r\n[enrollment key]"},
      {"other case is other bytes", "ABC abc", "abc", "ABC [enrollment key]"},
      {"a key with quotes and backslashes", R"(code "a\"b" ok)", R"("a\"b")", "code [enrollment key] ok"},
      {"overlapping: left to right", "aaaa", "aaa", "[enrollment key]a"},
      {"no key given", "nothing to hide", "", "nothing to hide"},
      {"empty text", "", "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withhold(c.text, c.secret), c.shown);
  }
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
