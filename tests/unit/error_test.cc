/*
 * Tests how Error wraps a cause in layers of context and renders the chain. one_line joins the
 * chain with colons, and caused_by_report lists the causes below the outermost message. join_lines
 * and result_line flatten multi-line text with bars.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace varo {
namespace {

// context makes the new text the message and pushes the wrapped text into causes, so the innermost
// text ends up last.
TEST(ErrorTest, OneLineJoinsEveryContextWithItsCause) {
  Error e = Error("error sending request for url (http://x/)").context("GET http://x/");
  EXPECT_EQ(e.one_line(), "GET http://x/: error sending request for url (http://x/)");
  EXPECT_EQ(e.message(), "GET http://x/");
  EXPECT_EQ(e.causes(), std::vector<std::string>{"error sending request for url (http://x/)"});
}

// A single cause is indented four spaces without a number; two or more are numbered from 0,
// starting at the nearest context and ending at the root.
TEST(ErrorTest, CausedByReportIndentsOneCauseAndNumbersSeveral) {
  struct Case {
    const char* name;
    Error error;
    const char* report;
  };
  const Case cases[] = {
      {"no cause", Error("plain"), "plain"},
      {"one cause", Error("root").context("outer"), "outer\n\nCaused by:\n    root"},
      {"three causes", Error("root").context("mid").context("upper").context("outer"),
       "outer\n\nCaused by:\n    0: upper\n    1: mid\n    2: root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.caused_by_report(), c.report);
  }
}

TEST(ErrorTest, CauseNumbersStayRightAlignedPastNine) {
  Error e("c11");
  // Wraps c11 in contexts c10 down to c0, so c0 is the message and eleven causes follow, numbered
  // 0 to 10. The number column widens to two digits, giving 9 an extra leading space.
  for (int i = 10; i >= 0; --i) {
    std::string context = "c";
    context += std::to_string(i);
    e = std::move(e).context(context);
  }
  std::string report = e.caused_by_report();
  EXPECT_NE(report.find("\n    9: c10\n   10: c11"), std::string::npos) << report;
}

TEST(ErrorTest, ResultLineFormJoinsLinesWithBars) {
  struct Case {
    const char* name;
    const char* text;
    const char* joined;
  };
  // CRLF, a lone LF and a lone CR each end a line, and a trailing terminator adds no empty line.
  // An empty inner line stays as an empty segment between bars, and LF followed by CR counts as
  // two breaks.
  const Case cases[] = {
      {"single line", "boom", "boom"},
      {"three lines", "a\nb\nc", "a | b | c"},
      {"crlf", "a\r\nb\r\n", "a | b"},
      {"final line end adds nothing", "a\n", "a"},
      {"inner empty line kept", "a\n\nb", "a |  | b"},
      {"empty", "", ""},
      // Tool output with carriage returns: every reader that splits on a lone CR must still
      // see one line.
      {"lone cr", "a\rb", "a | b"},
      {"progress redrawn in place", "10%\r100%\r\ndone", "10% | 100% | done"},
      {"final lone cr adds nothing", "a\r", "a"},
      {"lf then cr", "a\n\rb", "a |  | b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join_lines(c.text), c.joined);
  }
  // result_line applies the same joining to the whole one_line text, context included.
  EXPECT_EQ(Error("line1\nline2").context("enrolling").result_line(), "enrolling: line1 | line2");
}

}  // namespace
}  // namespace varo
