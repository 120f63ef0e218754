// The one channel through which the install flow and every stage report what they do. Stages
// never write to standard output themselves: the console driver prints the lines, the window
// driver turns stage changes into a status and progress, and tests record both.
#pragma once

#include <string_view>

namespace varo {

// The stages of one run, in the order the flow enters them. A run enters each at most once;
// `Rollback` only when the new build did not start.
enum class InstallStage {
  Elevation,      // administrator rights, or the hand-over to an elevated copy
  Preparation,    // folders, the ad-hoc guard
  Cleanup,        // leftover processes and update files
  Download,       // the build, its digest, staging
  ServiceStop,    // the running service stopped for the update, leftover processes swept
  Placement,      // the backup and the new binary in place
  Configuration,  // the old enrollment set aside, right before the new one
  Enrollment,     // varo-agent.exe enroll
  ServiceStart,   // registration and start
  StartupCheck,   // proof that the service keeps running
  Registration,   // the support banner's logon registration
  Rollback,       // the previous build put back
};

// A short present-tense name for a status line: "Downloading the agent".
std::string_view install_stage_name(InstallStage stage);

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // One or more complete progress lines, each ending in "\n", exactly as the console shows them.
  virtual void line(std::string_view text) = 0;
  virtual void stage_started(InstallStage stage) = 0;
  // `succeeded` is false when the stage ended the run or handed it to the rollback.
  virtual void stage_finished(InstallStage stage, bool succeeded) = 0;
};

}  // namespace varo
