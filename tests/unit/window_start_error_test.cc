#include <gtest/gtest.h>

#include "fake_windows.h"
#include "main/dispatch.h"
#include "missing_front_ends.h"
#include "startup/log.h"

namespace varo {
namespace {

using testing::FakeExit;
using testing::FakeWindows;

// A window run that cannot start still prints its error and ends with 1, and hands the same
// error to the window front end to show; console and banner runs never show a box.
TEST(WindowStartError, OnlyWindowRunsShowTheSettingsError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool shown;
  } cases[] = {
      {"window run without a server", {}, true},
      {"console run without a server", {"--non-interactive"}, false},
      {"window run with a bad support mode", {"--server", "https://p.test", "--support-mode", "bogus"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::reset_for_tests();
    FakeWindows fw;
    fw.own_image = "MZ" + std::string(100, '\0');  // un-stamped
    std::vector<std::string> shown;
    bool front_end_ran = false;
    System sys = fw.system();
    FrontEnds fe = testing::missing_front_ends(sys);
    fe.window = [&](WindowLabel, InstallSettings) { front_end_ran = true; return 0; };
    fe.console = [&](InstallSettings) -> Result<int> { front_end_ran = true; return 0; };
    fe.window_start_failed = [&](const Error& e) { shown.push_back(e.one_line()); };

    std::vector<std::string> args = c.args;
    args.insert(args.begin(), fw.exe_path);
    int status;
    try {
      status = run_installer(sys, args, fe);
    } catch (const FakeExit& e) {
      status = e.status;
    }

    EXPECT_EQ(status, 1);
    EXPECT_FALSE(front_end_ran);
    ASSERT_EQ(shown.size(), c.shown ? 1u : 0u);
    if (c.shown) EXPECT_EQ(fw.err, "Error: " + shown[0] + "\n");
    else EXPECT_TRUE(fw.err.starts_with("Error: ")) << fw.err;
  }
  log::reset_for_tests();
}

}  // namespace
}  // namespace varo
