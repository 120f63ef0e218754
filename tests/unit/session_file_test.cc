/*
 * Tests three readers of the ad hoc session data on a FakeWindows. support_data_dir takes its
 * folder from the system's known ProgramData folder and ignores the environment variable.
 * parse_session_info accepts only a single JSON object whose operator_name member is a string,
 * null or absent. read_operator_name reads adhoc_session.json under that folder through a System
 * and gives no name for any file it cannot read, cannot parse or finds too large, changing nothing
 * on the machine as it reads.
 */
#include "ui/session_file.h"

#include <gtest/gtest.h>

#include "fake_windows.h"

namespace varo::testing {
namespace {

// The banner runs with the signed-in user's environment: the folder comes from the system.
TEST(SupportDataDir, FollowsTheSystemsProgramDataNeverTheVariable) {
  // known_folder is what the system reports for ProgramData; variable left as nullopt means the
  // environment variable is not set at all, which is a different case from set but empty.
  struct Case {
    const char* name;
    std::string known_folder;
    std::optional<std::string> variable;
    const char* want;
  } cases[] = {
      {"the usual machine", R"(C:\ProgramData)", std::nullopt, R"(C:\ProgramData\Varo)"},
      {"the variable pointed at the user's own folder", R"(C:\ProgramData)", R"(C:\Users\eve\pd)",
       R"(C:\ProgramData\Varo)"},
      {"the variable empty", R"(C:\ProgramData)", "", R"(C:\ProgramData\Varo)"},
      {"ProgramData moved by the system", R"(D:\Data)", R"(C:\Users\eve\pd)", R"(D:\Data\Varo)"},
      {"the system cannot say", "", R"(C:\Users\eve\pd)", R"(C:\ProgramData\Varo)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows fw;
    fw.program_data = c.known_folder;
    // The variable is only set when the case gives one, so the unset and empty cases stay
    // distinct; in every case the expected folder follows known_folder, and an empty known_folder
    // falls back to C:\ProgramData.
    if (c.variable) fw.environment["PROGRAMDATA"] = *c.variable;
    EXPECT_EQ(support_data_dir(fw), c.want);
  }
}

TEST(SessionInfo, ParsesOnlyAnObjectWithAStringOrNullOperator) {
  using Info = std::optional<AdHocSessionInfo>;
  // A file that parsed but names no operator yields an info with no name; std::nullopt in want
  // means the text was rejected outright. Duplicate keys are tolerated except operator_name
  // itself, and the explicit length of 26 on the NUL case keeps the bytes after the embedded NUL.
  const Info none_named = AdHocSessionInfo{std::nullopt};
  struct Case {
    const char* name;
    std::string text;
    Info want;
  } cases[] = {
      {"name", R"({"operator_name":"Ada"})", AdHocSessionInfo{"Ada"}},
      {"name among other members", R"({"session":7,"x":{"operator_name":1},"operator_name":"Bo","y":[null]})",
       AdHocSessionInfo{"Bo"}},
      {"empty name", R"({"operator_name":""})", AdHocSessionInfo{""}},
      {"escapes", R"({"operator_name":"A\u00e9\n\"q\""})", AdHocSessionInfo{"A\u00e9\n\"q\""}},
      {"null", R"({"operator_name":null})", none_named},
      {"absent", R"({"started":"now"})", none_named},
      {"empty object", "{}", none_named},
      {"white space around", " \r\n\t{\"operator_name\" : \"Ada\"}\n\n", AdHocSessionInfo{"Ada"}},
      {"other keys may repeat", R"({"a":1,"a":2})", none_named},
      {"number", R"({"operator_name":5})", std::nullopt},
      {"boolean", R"({"operator_name":true})", std::nullopt},
      {"object", R"({"operator_name":{"n":"Ada"}})", std::nullopt},
      {"array", R"({"operator_name":["Ada"]})", std::nullopt},
      {"twice", R"({"operator_name":"Ada","operator_name":"Eve"})", std::nullopt},
      {"twice, once null", R"({"operator_name":null,"operator_name":"Eve"})", std::nullopt},
      {"second value", R"({"operator_name":"Ada"} {})", std::nullopt},
      {"trailing garbage", R"({"operator_name":"Ada"}x)", std::nullopt},
      {"not an object", R"("Ada")", std::nullopt},
      {"array at the top", R"([{"operator_name":"Ada"}])", std::nullopt},
      {"null at the top", "null", std::nullopt},
      {"empty", "", std::nullopt},
      {"half written", R"({"operator_na)", std::nullopt},
      {"not JSON", "operator_name = Ada", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"operator_name\":\"Ada\"}", std::nullopt},
      {"NUL after the value", std::string("{\"operator_name\":\"Ada\"}\0{", 26), std::nullopt},
      {"invalid UTF-8 in the name", "{\"operator_name\":\"A\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_session_info(c.text), c.want);
  }
}

// path is the file read_operator_name looks for while the fake's program_data keeps its default.
class OperatorName : public ::testing::Test {
 protected:
  FakeWindows fw;
  System sys = fw.system();
  const std::string path = R"(C:\ProgramData\Varo\adhoc_session.json)";
};

TEST_F(OperatorName, FromTheSessionFile) {
  // The two size cases pad the 23-byte object with spaces: the first totals exactly
  // kMaxSessionFileBytes and is still read, the second is 23 bytes over and gives no name, so the
  // limit is inclusive.
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> want;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"named", R"({"operator_name":"Ada"})", "Ada"},
      {"null operator", R"({"operator_name":null})", std::nullopt},
      {"empty file", "", std::nullopt},
      {"bad JSON", "{operator_name: Ada}", std::nullopt},
      {"not UTF-8 outside the name", "{\"operator_name\":\"Ada\"}\xff", std::nullopt},
      {"at the size limit", R"({"operator_name":"Ada"})" + std::string(kMaxSessionFileBytes - 23, ' '), "Ada"},
      {"huge", R"({"operator_name":"Ada"})" + std::string(kMaxSessionFileBytes, ' '), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's fake is shared by all cases, so files are cleared each time, and the missing
    // case really has no file.
    fw.files.clear();
    if (c.content) fw.put_file(path, *c.content);
    EXPECT_EQ(read_operator_name(sys), c.want);
  }
}

TEST_F(OperatorName, UnreadableOrAFolderGivesNone) {
  fw.put_file(path, R"({"operator_name":"Ada"})");
  // The file holds a valid name; only the injected read fault stops it being read.
  fw.fault(path).read_denied = true;
  EXPECT_EQ(read_operator_name(sys), std::nullopt);
  fw.files.clear();
  // A folder at the file's own name must also give no name rather than an error.
  ASSERT_TRUE(fw.create_directories(path));
  EXPECT_EQ(read_operator_name(sys), std::nullopt);
}

TEST_F(OperatorName, FollowsTheSystemsProgramDataNotTheUsersVariable) {
  // A user who points ProgramData at a folder of their own cannot put a name in the banner.
  fw.environment["ProgramData"] = R"(C:\Users\eve\pd)";
  // Three candidate files: one under the user's variable, one under the default folder, and one
  // under the system's moved folder; only the last may be read.
  fw.put_file(R"(C:\Users\eve\pd\Varo\adhoc_session.json)", R"({"operator_name":"Eve"})");
  fw.program_data = R"(D:\Data)";
  fw.put_file(path, R"({"operator_name":"Wrong"})");
  fw.put_file(R"(D:\Data\Varo\adhoc_session.json)", R"({"operator_name":"Ada"})");
  EXPECT_EQ(read_operator_name(sys), "Ada");
  // Reading changes nothing and leaves nothing behind.
  EXPECT_EQ(fw.files.size(), 3u);
  // No command ran and nothing was written to the fake's output or error streams.
  EXPECT_TRUE(fw.commands.empty());
  EXPECT_EQ(fw.out + fw.err, "");
}

}  // namespace
}  // namespace varo::testing
