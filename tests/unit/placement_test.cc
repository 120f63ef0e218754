/*
 * Tests putting a downloaded agent build in place on a FakeWindows machine. backup_existing_binary
 * keeps the current target under the .old name as a hard link or, failing that, as a copy.
 * place_agent_binary renames the staged file over the target up to 10 times 2s apart and then
 * falls back to copy_with_retries; verify_placed_binary compares the placed file's SHA-256 with
 * the download's. Faults set per path and a FakeWindows clock drive the retries; the faults are
 * locks with an end time and denied links, renames and copies. The tests read the outcome from the
 * installer log's WARN events, the progress printed to standard output, the recorded sleeps and
 * the single diagnostics block that a placement writes on its first failed attempt.
 */
#include "install/transaction/placement.h"

#include <gtest/gtest.h>

#include "core/locations.h"
#include "core/sha256.h"
#include "fake_windows.h"
#include "recording_sink.h"
#include "startup/log.h"

namespace varo {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindows;
using testing::RecordingSink;

constexpr const char* kSource = R"(C:\Users\admin\AppData\Local\Temp\varo-agent-1f40-5.exe)";
constexpr const char* kTarget = R"(C:\Program Files\Varo\varo-agent.exe)";
constexpr const char* kBackup = R"(C:\Program Files\Varo\varo-agent.exe.old)";
// The line that opens a diagnostics block in the installer log; counting it shows how many blocks
// were written.
constexpr const char* kDiagnostics = "----- installer diagnostics -----";

// A final newline adds no empty line, while empty lines inside are kept: "a\n\nb\n" gives "a", "",
// "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The installer log shared by the retry loops, their WARN events and the diagnostics block.
class PlacementTest : public ::testing::Test {
 protected:
  FakeWindows fw;
  System sys = fw.system();
  RecordingSink sys_progress{sys};

  void SetUp() override {
    log::reset_for_tests();
    // The data and install directories exist before log::setup, and the source file exists before
    // any test stages it.
    ASSERT_TRUE(fw.create_directories(where::kDataDir));
    ASSERT_TRUE(fw.create_directories(where::kInstallDir));
    log::setup(sys);
    fw.put_file(kSource, "new build");
  }
  // The source as a download leaves it: written, flushed and still held through its handle.
  StagedBuild stage() {
    auto file = fw.create_file(kSource);
    EXPECT_TRUE(file);
    EXPECT_TRUE((*file)->write("new build"));
    EXPECT_TRUE((*file)->flush());
    // The digest recorded is that of the bytes just written, which verify_placed_binary later
    // compares against.
    return StagedBuild{kSource, sha256_hex("new build"), std::move(*file), std::nullopt};
  }
  void TearDown() override { log::reset_for_tests(); }

  // The WARN events of the log file, without their timestamps.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& line : split_lines(fw.file(where::kInstallerLog).value_or(""))) {
      // Log lines take the form "<timestamp>Z  WARN <event>"; skipping the 8 characters of "Z
      // WARN " leaves the event.
      size_t at = line.find("Z  WARN ");
      if (at != std::string::npos) out.push_back(line.substr(at + 8));
    }
    return out;
  }
  // Standard output without the console copies of the events.
  std::string progress() {
    std::string out;
    for (const auto& line : split_lines(fw.out))
      if (line.find("\x1b[") == std::string::npos) out += line + "\n";
    return out;
  }
  size_t diagnostics_blocks() {
    std::string log = fw.file(where::kInstallerLog).value_or("");
    size_t n = 0;
    // Searching on from at + 1 counts each header exactly once.
    for (size_t at = log.find(kDiagnostics); at != std::string::npos; at = log.find(kDiagnostics, at + 1)) ++n;
    return n;
  }
  // The WARN text of a failed move; 10 attempts and a 2s wait are what place_agent_binary uses in
  // these tests.
  std::string move_event(int attempt, const char* error) {
    return std::string("move to ") + kTarget + " failed; retrying after 2s attempt=" + std::to_string(attempt) +
           " attempts=10 error=" + error;
  }
  std::string copy_event(int attempt, const char* error) {
    return std::string("copy to ") + kTarget + " failed; retrying after 2s attempt=" + std::to_string(attempt) +
           " attempts=10 error=" + error;
  }
};

TEST_F(PlacementTest, FirstInstallMovesTheStagedBuildOnAttemptOne) {
  StagedBuild staged = stage();
  // There is no target yet, so the backup keeps nothing and no .old file appears.
  BinaryBackup backup = backup_existing_binary(sys, sys_progress, kTarget, kBackup);
  auto placed = place_agent_binary(sys, sys_progress, staged, kTarget, backup);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->method, BinaryPlacement::Method::Move);
  EXPECT_EQ(fw.file(kTarget), "new build");
  EXPECT_FALSE(fw.has_file(kSource)) << "the rename consumes the staged file";
  EXPECT_FALSE(fw.has_file(kBackup));
  EXPECT_EQ(fw.out, std::string("Moved ") + kSource + " to " + kTarget + " on attempt 1\n");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(diagnostics_blocks(), 0u);
  EXPECT_TRUE(fw.sleeps.empty());
  EXPECT_TRUE(fw.held_for_writing.empty()) << "the handle is closed once the build is in place";
}

// The installed build keeps its name: the backup is a second name for it, or a copy where the
// volume offers no links. An earlier backup is replaced.
TEST_F(PlacementTest, TheBackupNeverEmptiesTheTarget) {
  struct Case {
    const char* name;
    bool links, copies;
    bool kept, linked;
    std::string printed;
    std::vector<std::string> events;
  };
  const std::string kept_line = std::string("Backed up existing ") + kTarget + " to " + kBackup + "\n";
  // When links succeed, the backup is kept and linked. When links are denied but copies allowed,
  // it is kept but not linked. When both are denied, nothing is kept, the failure is recorded and
  // logged, nothing is printed, and the stale backup is gone too.
  const std::vector<Case> cases = {
      {"hard link", true, true, true, true, kept_line, {}},
      {"copy where links fail", false, true, true, false, kept_line, {}},
      {"neither", false, false, false, false, "",
       {std::string("backing up ") + kTarget + " to " + kBackup +
        " failed error=" + FakeWindows::kAccessDenied}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fw.out.clear();
    // The log is emptied for each case so that events() sees only this case's events.
    fw.write_file(where::kInstallerLog, "");
    fw.put_file(kTarget, "current build");
    fw.put_file(kBackup, "stale backup");
    // The link fault sits on the target, and the copy fault on the backup's path.
    fw.fault(kTarget).link_denied = !c.links;
    fw.fault(kBackup).copy_denied = !c.copies;
    BinaryBackup backup = backup_existing_binary(sys, sys_progress, kTarget, kBackup);
    EXPECT_EQ(backup.kept(), c.kept);
    EXPECT_EQ(backup.failure, c.kept ? "" : FakeWindows::kAccessDenied);
    EXPECT_EQ(backup.linked, c.linked);
    EXPECT_EQ(fw.file(kTarget), "current build");
    EXPECT_EQ(fw.file(kBackup), c.kept ? std::optional<std::string>("current build") : std::nullopt);
    EXPECT_EQ(progress(), c.printed);
    EXPECT_EQ(events(), c.events);
  }
}

TEST_F(PlacementTest, TargetLockedForFiveSecondsIsReplacedOnAttemptFour) {
  fw.put_file(kTarget, "current build");
  StagedBuild staged = stage();
  BinaryBackup backup = backup_existing_binary(sys, sys_progress, kTarget, kBackup);
  fw.out.clear();
  // With 2s waits, the attempts at 0s, 2s and 4s meet the lock, and the fourth, at 6s, finds it
  // lifted after 5s: that gives three events and three sleeps.
  fw.fault(kTarget).locked_until = fw.now + 5s;
  ASSERT_TRUE(place_agent_binary(sys, sys_progress, staged, kTarget, backup));
  EXPECT_EQ(fw.file(kTarget), "new build");
  EXPECT_EQ(fw.file(kBackup), "current build");
  EXPECT_EQ(events(), (std::vector<std::string>{move_event(1, FakeWindows::kSharingViolation),
                                                move_event(2, FakeWindows::kSharingViolation),
                                                move_event(3, FakeWindows::kSharingViolation)}));
  EXPECT_EQ(progress(), std::string("Moved ") + kSource + " to " + kTarget + " on attempt 4\n");
  EXPECT_EQ(fw.sleeps, (std::vector<std::chrono::milliseconds>{2s, 2s, 2s}));
  // A target locked for a few seconds is what support needs to see: the rename's first failure
  // is diagnosed, once, with a header that names the rename.
  ASSERT_EQ(diagnostics_blocks(), 1u);
  const std::string log = *fw.file(where::kInstallerLog);
  const size_t block = log.find(kDiagnostics);
  // rfind(text, 0) == 0 checks that the line right after the header starts with the rename's
  // failure.
  EXPECT_EQ(log.substr(block + std::string(kDiagnostics).size() + 1)
                .rfind(std::string("rename of ") + kSource + " over " + kTarget + " failed: " +
                           FakeWindows::kSharingViolation + "\n",
                       0),
            0u)
      << log;
  EXPECT_NE(log.find("\n=== tasklist /FI \"IMAGENAME eq varo-agent.exe\" ===\n", block), std::string::npos)
      << "the sections support searches for";
  EXPECT_LT(log.find("attempt=1 "), block) << "the block follows the first attempt's event";
}

// A target that cannot be replaced by a rename but can be overwritten: the staged file is
// closed and copied, after the linked backup has become a file of its own, so that the copy
// does not write the new build into the backup too.
TEST_F(PlacementTest, UnreplaceableTargetFallsBackToTheCopy) {
  fw.put_file(kTarget, "current build");
  StagedBuild staged = stage();
  BinaryBackup backup = backup_existing_binary(sys, sys_progress, kTarget, kBackup);
  // The backup is a hard link to the target, one file under two names, which place_agent_binary
  // must undo before copying.
  ASSERT_TRUE(backup.linked);
  fw.out.clear();
  fw.fault(kTarget).rename_denied = true;
  auto placed = place_agent_binary(sys, sys_progress, staged, kTarget, backup);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->method, BinaryPlacement::Method::Copy);
  EXPECT_EQ(fw.file(kTarget), "new build");
  EXPECT_EQ(fw.file(kBackup), "current build");
  EXPECT_FALSE(backup.linked);
  EXPECT_TRUE(fw.has_file(kSource)) << "a copy leaves the staged file for the flow to delete";
  EXPECT_FALSE(staged.file) << "the copy reads the staged file by its name, with the handle closed";
  std::vector<std::string> expected;
  // All ten renames are denied, and the copy then succeeds on its first attempt.
  for (int attempt = 1; attempt <= 10; ++attempt) expected.push_back(move_event(attempt, FakeWindows::kAccessDenied));
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(progress(), std::string("Move-replace failed after retries; falling back to copy...\n") +
                            "Copied to " + kTarget + " on attempt 1\n");
  EXPECT_EQ(fw.sleeps.size(), 10u) << "the wait follows the last move attempt too";
  EXPECT_EQ(diagnostics_blocks(), 1u) << "one block per placement, on its first failed attempt";
}

TEST_F(PlacementTest, TheCopyRetriesAndDiagnosesItsFirstFailure) {
  fw.put_file(kTarget, "current build");
  fw.fault(kTarget).locked_until = fw.now + 5s;
  // Called directly with 10 attempts and a 2s wait, the copy meets the same 5s lock as the rename
  // above and succeeds on attempt 4.
  ASSERT_TRUE(copy_with_retries(sys, sys_progress, kSource, kTarget, 10, 2s));
  EXPECT_EQ(fw.file(kTarget), "new build");
  EXPECT_EQ(events(), (std::vector<std::string>{copy_event(1, FakeWindows::kSharingViolation),
                                                copy_event(2, FakeWindows::kSharingViolation),
                                                copy_event(3, FakeWindows::kSharingViolation)}));
  EXPECT_EQ(progress(), std::string("Copied to ") + kTarget + " on attempt 4\n");
  ASSERT_EQ(diagnostics_blocks(), 1u);
  std::string log = *fw.file(where::kInstallerLog);
  size_t block = log.find(kDiagnostics);
  EXPECT_EQ(log.substr(block + std::string(kDiagnostics).size() + 1).rfind(
                std::string("copy to ") + kTarget + " failed: " + FakeWindows::kSharingViolation + "\n", 0),
            0u)
      << "the block opens with the failed copy's destination and error";
  EXPECT_LT(log.find("attempt=1 "), block) << "the block follows the first attempt's event";
  // The diagnostics block sits between the events of the first and second attempts.
  EXPECT_GT(log.find("attempt=2 "), block);
}

TEST_F(PlacementTest, BothExhaustedGiveTheCombinedMessage) {
  fw.put_file(kTarget, "current build");
  StagedBuild staged = stage();
  BinaryBackup backup = backup_existing_binary(sys, sys_progress, kTarget, kBackup);
  // With both denied, 10 rename and 10 copy attempts each fail and wait, which gives 20 events and
  // 20 sleeps.
  fw.fault(kTarget).copy_denied = true;
  fw.fault(kTarget).rename_denied = true;
  auto placed = place_agent_binary(sys, sys_progress, staged, kTarget, backup);
  ASSERT_FALSE(placed);
  // The combined message puts the copy's error first and the rename's error second.
  EXPECT_EQ(placed.error().one_line(),
            std::string("copy failed: copying ") + kSource + " to " + kTarget + ": " + FakeWindows::kAccessDenied +
                "; move-replace also failed: moving " + kSource + " to " + kTarget + ": " +
                FakeWindows::kAccessDenied);
  auto all = events();
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all[9], move_event(10, FakeWindows::kAccessDenied));
  EXPECT_EQ(all[19], copy_event(10, FakeWindows::kAccessDenied));
  EXPECT_EQ(fw.sleeps.size(), 20u);
  EXPECT_EQ(diagnostics_blocks(), 1u) << "the first failed attempt, the rename's, is the one diagnosed";
  EXPECT_NE(fw.file(where::kInstallerLog)->find(std::string(kDiagnostics) + "\nrename of "), std::string::npos);
  // Nothing replaced the target, and the backup still holds the build it had.
  EXPECT_EQ(fw.file(kTarget), "current build");
  EXPECT_EQ(fw.file(kBackup), "current build");
}

TEST_F(PlacementTest, KeptErrorIsTheLastAttempts) {
  // The lock lifts for attempt 2 of 2, but a different fault then denies it: the kept error is
  // the last one, not the first.
  fw.fault(kTarget).locked_until = fw.now + 1s;
  int calls = 0;
  // The listener runs when the clock advances, which first happens during the wait after attempt
  // 1, so copy_denied is set before attempt 2.
  fw.clock_listeners.push_back([&](std::chrono::nanoseconds) {
    if (++calls == 1) fw.fault(kTarget).copy_denied = true;
  });
  // Two attempts, with a 500ms wait between them.
  auto copied = copy_with_retries(sys, sys_progress, kSource, kTarget, 2, 500ms);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().one_line(),
            std::string("copying ") + kSource + " to " + kTarget + ": " + FakeWindows::kAccessDenied);
  EXPECT_EQ(events().front(), std::string("copy to ") + kTarget +
                                  " failed; retrying after 500ms attempt=1 attempts=2 error=" +
                                  FakeWindows::kSharingViolation);
}

// Whole seconds print as seconds, spans under a second as milliseconds, fractions of a second with
// a decimal point, and zero as "0s".
TEST(DelayText, Forms) {
  EXPECT_EQ(delay_text(2000ms), "2s");
  EXPECT_EQ(delay_text(500ms), "500ms");
  EXPECT_EQ(delay_text(1500ms), "1.5s");
  EXPECT_EQ(delay_text(0ms), "0s");
}

TEST_F(PlacementTest, PlacedBinaryMustBeTheVerifiedDownload) {
  // The digest that stage() would record for "new build".
  const std::string digest = sha256_hex("new build");
  fw.put_file(kTarget, "new build");
  EXPECT_TRUE(verify_placed_binary(sys, kTarget, digest));

  // Same path, other contents: the error names both the expected and the found digest.
  fw.put_file(kTarget, "swapped build");
  auto verified = verify_placed_binary(sys, kTarget, digest);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().one_line(),
            std::string("the file placed at ") + kTarget + " is not the verified download (SHA-256 expected " +
                digest + ", found " + sha256_hex("swapped build") + "); refusing to run it");

  // With the file gone, the read fails first and its error is reported, not a digest mismatch.
  fw.files.erase(FakeWindows::key(kTarget));
  verified = verify_placed_binary(sys, kTarget, digest);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().one_line(),
            std::string("reading back ") + kTarget + ": " + FakeWindows::kNotFound);
}

}  // namespace
}  // namespace varo
