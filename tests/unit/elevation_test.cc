/*
 * Checks how ensure_elevated behaves on a FakeWindows system. An already elevated process reports
 * itself and launches nothing. A process that is not elevated starts one elevated copy of its own
 * executable with the same arguments, and a failed launch or an unknown own path becomes the
 * returned error. Each case builds a fresh FakeWindows, takes its System, and reads back what the
 * fake recorded in out and elevated_launches.
 */
#include "install/elevation.h"

#include <gtest/gtest.h>

#include "fake_windows.h"
#include "recording_sink.h"

namespace varo::testing {
namespace {

// A server URL and a code containing spaces; the recorded launch is compared with this exact
// vector, so any quoting, splitting or reordering of the arguments shows up as a mismatch.
const std::vector<std::string> kArgs = {"--non-interactive", "--server", "https://portal.example.test",
                                        "--code", "key with spaces"};

TEST(Elevation, ElevatedProcessContinuesWithoutAskingTheShell) {
  FakeWindows fw;
  System sys = fw.system();
  RecordingSink progress(sys);
  auto elevation = ensure_elevated(sys, kArgs, true, progress);
  ASSERT_TRUE(elevation);
  EXPECT_TRUE(elevation->elevated);
  EXPECT_EQ(fw.out, "Running as administrator.\n\n");
  EXPECT_TRUE(fw.elevated_launches.empty());
}

TEST(Elevation, TheCopyGetsTheArgumentsAndAWaitedCopyGivesItsStatus) {
  struct Case {
    bool wait;
    uint32_t copy_exit;
    std::optional<uint32_t> reported;
  };
  // Only a waited launch yields copy_status, and it is the copy's exit code passed through
  // unchanged. In the last case wait is false, so nullopt is expected even though the fake's copy
  // exits 0.
  const Case cases[] = {{true, 0, 0u}, {true, 2, 2u}, {true, 1618, 1618u}, {false, 0, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wait << " " << c.copy_exit);
    FakeWindows fw;
    System sys = fw.system();
    RecordingSink progress(sys);
    fw.elevated = false;
    fw.elevated_run.exit_code = c.copy_exit;
    auto elevation = ensure_elevated(sys, kArgs, c.wait, progress);
    ASSERT_TRUE(elevation);
    EXPECT_FALSE(elevation->elevated);
    EXPECT_EQ(elevation->copy_status, c.reported);
    EXPECT_EQ(fw.out, "Requesting administrator privileges...\n");
    ASSERT_EQ(fw.elevated_launches.size(), 1u);
    EXPECT_EQ(fw.elevated_launches[0].exe, fw.exe_path);
    EXPECT_EQ(fw.elevated_launches[0].args, kArgs);
    EXPECT_EQ(fw.elevated_launches[0].waited, c.wait);
  }
}

TEST(Elevation, ACopyThatCouldNotStartIsTheRunsReason) {
  struct Case {
    uint32_t launch_error;
    std::string message;
  };
  const std::string declined =
      "the user declined the UAC prompt or it was blocked by group policy. Right-click the "
      "installer and choose 'Run as administrator'.";
  // Codes 1223 and 5 both produce the same advice to run as administrator; any other code falls
  // back to the generic ShellExecuteW message carrying the number.
  const std::vector<Case> cases = {
      {1223, declined},  // ERROR_CANCELLED: No at the prompt
      {5, declined},     // ERROR_ACCESS_DENIED: policy
      {2, "ShellExecuteW failed with code 2"},
      {1155, "ShellExecuteW failed with code 1155"},
      {6, "ShellExecuteW failed with code 6"},  // started, but no handle to wait on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launch_error);
    FakeWindows fw;
    System sys = fw.system();
    RecordingSink progress(sys);
    fw.elevated = false;
    fw.elevated_run.launch_error = c.launch_error;
    auto result = ensure_elevated(sys, kArgs, true, progress);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().one_line(), c.message);
    EXPECT_EQ(fw.out, "Requesting administrator privileges...\n");
  }
}

TEST(Elevation, UnknownOwnPathFailsBeforeAnyPrompt) {
  // Overrides only own_executable_path, so the failure occurs before any launch; the error is
  // expected to be wrapped in the 'locating current executable' context, with no elevated launch
  // recorded.
  struct NoOwnPath : FakeWindows {
    Result<std::string> own_executable_path() override {
      return fail("The specified module could not be found. (os error 126)");
    }
  } fw;
  System sys = fw.system();
  RecordingSink progress(sys);
  fw.elevated = false;
  auto result = ensure_elevated(sys, kArgs, true, progress);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().one_line(),
            "locating current executable: The specified module could not be found. (os error 126)");
  EXPECT_TRUE(fw.elevated_launches.empty());
}

}  // namespace
}  // namespace varo::testing
