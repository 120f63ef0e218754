#include "install/elevation.h"

#include <gtest/gtest.h>

#include "fake_windows.h"
#include "recording_sink.h"

namespace varo::testing {
namespace {

TEST(Elevation, ElevatedProcessContinuesWithoutAskingTheShell) {
  FakeWindows fw;
  System sys = fw.system();
  RecordingSink progress(sys);
  auto elevation = ensure_elevated(sys, progress);
  ASSERT_TRUE(elevation);
  EXPECT_EQ(*elevation, Elevation::Elevated);
  EXPECT_EQ(fw.out, "Running as administrator.\n\n");
  EXPECT_TRUE(fw.shell_executes.empty());
}

TEST(Elevation, StartedRelaunchHandsTheRunOverWithoutEndingTheProcess) {
  for (intptr_t started : {33, 42, 1000}) {
    SCOPED_TRACE(started);
    FakeWindows fw;
    System sys = fw.system();
    RecordingSink progress(sys);
    fw.elevated = false;
    fw.shell_execute_result = started;
    auto elevation = ensure_elevated(sys, progress);
    ASSERT_TRUE(elevation);
    EXPECT_EQ(*elevation, Elevation::HandedOver);
    EXPECT_EQ(fw.out, "Requesting administrator privileges...\n");
    EXPECT_EQ(fw.shell_executes, std::vector<std::string>{fw.exe_path});
  }
}

TEST(Elevation, ShellFailuresBecomeTheRunsReason) {
  struct Case {
    intptr_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {5,
       "the user declined the UAC prompt or it was blocked by group policy. Right-click the "
       "installer and choose 'Run as administrator'."},
      {2, "ShellExecuteW failed with code 2"},
      {0, "ShellExecuteW failed with code 0"},
      {31, "ShellExecuteW failed with code 31"},
      {32, "ShellExecuteW failed with code 32"},
      {-1, "ShellExecuteW failed with code -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FakeWindows fw;
    System sys = fw.system();
    RecordingSink progress(sys);
    fw.elevated = false;
    fw.shell_execute_result = c.code;
    auto result = ensure_elevated(sys, progress);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().one_line(), c.message);
    EXPECT_EQ(fw.out, "Requesting administrator privileges...\n");
  }
}

TEST(Elevation, UnknownOwnPathFailsBeforeAnyPrompt) {
  struct NoOwnPath : FakeWindows {
    Result<std::string> own_executable_path() override {
      return fail("The specified module could not be found. (os error 126)");
    }
  } fw;
  System sys = fw.system();
  RecordingSink progress(sys);
  fw.elevated = false;
  auto result = ensure_elevated(sys, progress);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().one_line(),
            "locating current executable: The specified module could not be found. (os error 126)");
  EXPECT_TRUE(fw.shell_executes.empty());
}

}  // namespace
}  // namespace varo::testing
