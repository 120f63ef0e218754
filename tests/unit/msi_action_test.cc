/*
 * Tests the bridge from a Windows Installer custom action to the installer executable.
 * installer_run_from splits the action data on line breaks into the executable path, a verb and
 * the verb's values, and returns the program and arguments to run, or nothing for malformed data.
 * msi_result_of and result_line_of turn the installer's exit status and output into what the
 * action reports.
 */
#include "msi/msi_action.h"

#include <gtest/gtest.h>

namespace varo::msi {
namespace {

constexpr const char* kExe = R"(C:\Program Files\Varo Agent Setup\varo-installer.exe)";

struct DataCase {
  const char* name;
  std::string data;
  std::optional<std::vector<std::string>> args;  // nullopt: refused
};

// An install takes exactly four values, in order server, code, site and support mode, and an empty
// value adds no option. An uninstall takes no values. Any other count or verb, or an empty path,
// is refused.
TEST(MsiActionData, PropertiesBecomeOptionsAndEmptyOnesAreLeftOut) {
  const std::string exe = kExe;
  const DataCase cases[] = {
      {"every setting", exe + "\ninstall\nhttps://portal.example\nkey 1\nsite-1\nad_hoc",
       std::vector<std::string>{"--non-interactive", "--server=https://portal.example", "--code=key 1",
                                "--site=site-1", "--support-mode=ad_hoc"}},
      {"only the server and key", exe + "\ninstall\nhttps://p\nk\n\n",
       std::vector<std::string>{"--non-interactive", "--server=https://p", "--code=k"}},
      {"nothing given", exe + "\ninstall\n\n\n\n", std::vector<std::string>{"--non-interactive"}},
      {"removal", exe + "\nuninstall", std::vector<std::string>{"--uninstall", "--non-interactive"}},
      // A value with a line break would shift every later setting into the wrong option.
      {"a value with a line break", exe + "\ninstall\nhttps://p\nk\nsite\nmore\n", std::nullopt},
      {"too few settings", exe + "\ninstall\nhttps://p", std::nullopt},
      {"removal with settings", exe + "\nuninstall\nx", std::nullopt},
      {"unknown verb", exe + "\nrepair", std::nullopt},
      {"no installer path", "\ninstall\n\n\n\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = installer_run_from(c.data);
    ASSERT_EQ(run.has_value(), c.args.has_value());
    if (!run) continue;
    EXPECT_EQ(run->program, exe);
    EXPECT_EQ(run->args, *c.args);
  }
}

// Any status other than 0 becomes 1603, negative ones included. The result line is the last line
// with text; trailing CR and whitespace-only lines are ignored.
TEST(MsiActionResult, OnlySuccessPassesAndTheResultLineIsKept) {
  EXPECT_EQ(msi_result_of(0), 0u);
  for (int status : {1, 2, 1618, -1}) EXPECT_EQ(msi_result_of(status), 1603u) << status;

  EXPECT_EQ(result_line_of("Downloading...\r\nINSTALL_OK\r\n"), "INSTALL_OK");
  EXPECT_EQ(result_line_of("a\nINSTALL_FAILED:no server URL\n\n  \r\n"), "INSTALL_FAILED:no server URL");
  EXPECT_EQ(result_line_of(""), "");
}

}  // namespace
}  // namespace varo::msi
