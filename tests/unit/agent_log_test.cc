#include "install/agent/agent_log.h"

#include <gtest/gtest.h>

#include "core/locations.h"
#include "fake_windows.h"
#include "main/console_driver.h"

namespace varo::testing {
namespace {

std::string numbered(int first, int last, std::string_view end = "\n") {
  std::string out;
  for (int i = first; i <= last; ++i) out += "line " + std::to_string(i) + std::string(end);
  return out;
}

struct ExcerptCase {
  std::string name;
  std::optional<std::string> log;  // nullopt: no agent.log at all
  std::string text;                // agent_log_tail_text(200)
  std::string printed;             // what print_agent_log_tail(200) writes
};

TEST(AgentLog, ExcerptShowsTheLastLinesInBothForms) {
  const std::string header = "\t--- last %s line(s) of C:\\ProgramData\\Varo\\agent.log ---\n";
  auto head = [&](int count) {
    std::string h = header;
    return h.replace(h.find("%s"), 2, std::to_string(count));
  };
  const std::vector<ExcerptCase> cases = {
      {"ten lines", numbered(1, 10), head(10) + numbered(1, 10), head(10) + numbered(1, 10)},
      {"a thousand lines keep the last 200", numbered(1, 1000), head(200) + numbered(801, 1000),
       head(200) + numbered(801, 1000)},
      {"empty log", "", head(0), head(0)},
      {"CR LF line ends", numbered(1, 3, "\r\n"), head(3) + numbered(1, 3), head(3) + numbered(1, 3)},
      {"last line without a line end", "one\ntwo", head(2) + "one\ntwo\n", head(2) + "one\ntwo\n"},
      {"empty lines inside count", "a\n\nb\n", head(3) + "a\n\nb\n", head(3) + "a\n\nb\n"},
      {"not UTF-8", std::string("ok\n\xff\xfe bad\n"),
       "(Could not read C:\\ProgramData\\Varo\\agent.log: stream did not contain valid UTF-8)",
       "Could not read C:\\ProgramData\\Varo\\agent.log: stream did not contain valid UTF-8\n"},
      {"missing log", std::nullopt,
       "(Could not read C:\\ProgramData\\Varo\\agent.log: The system cannot find the file specified. (os error 2))",
       "Could not read C:\\ProgramData\\Varo\\agent.log: The system cannot find the file specified. (os error 2)\n"},
  };
  for (const ExcerptCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows fw;
    System sys = fw.system();
    ASSERT_TRUE(fw.create_directories(where::kDataDir));
    if (c.log) fw.put_file(where::kAgentLog, *c.log);
    EXPECT_EQ(agent_log_tail_text(sys, kAgentLogTailLines), c.text);
    print_agent_log_tail(sys, kAgentLogTailLines);
    EXPECT_EQ(fw.out, c.printed);
  }
}

TEST(AgentLog, UnreadableLogGivesTheSystemsReason) {
  FakeWindows fw;
  System sys = fw.system();
  fw.put_file(where::kAgentLog, "held open\n");
  fw.fault(where::kAgentLog).read_denied = true;
  EXPECT_EQ(agent_log_tail_text(sys, 5),
            "(Could not read C:\\ProgramData\\Varo\\agent.log: Access is denied. (os error 5))");
}

TEST(AgentLog, ValidMultiByteTextIsShownUnchanged) {
  FakeWindows fw;
  System sys = fw.system();
  fw.put_file(where::kAgentLog, "Größe ✓ \xef\xbf\xbd\n");
  EXPECT_EQ(agent_log_tail_text(sys, 1),
            "\t--- last 1 line(s) of C:\\ProgramData\\Varo\\agent.log ---\nGröße ✓ \xef\xbf\xbd\n");
}

}  // namespace
}  // namespace varo::testing
