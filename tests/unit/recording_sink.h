// A progress sink for tests: prints every line to the fake console exactly as the console
// driver does, so output assertions hold, and records the stage reports in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "install/progress.h"
#include "main/console_driver.h"

namespace varo::testing {

// A stage's short name in the recorded events: "Download started", "Download ok", "Download failed".
inline std::string stage_id(InstallStage stage) {
  switch (stage) {
    case InstallStage::Elevation: return "Elevation";
    case InstallStage::Preparation: return "Preparation";
    case InstallStage::Cleanup: return "Cleanup";
    case InstallStage::Download: return "Download";
    case InstallStage::Configuration: return "Configuration";
    case InstallStage::ServiceStop: return "ServiceStop";
    case InstallStage::Placement: return "Placement";
    case InstallStage::Enrollment: return "Enrollment";
    case InstallStage::ServiceStart: return "ServiceStart";
    case InstallStage::StartupCheck: return "StartupCheck";
    case InstallStage::Registration: return "Registration";
    case InstallStage::Rollback: return "Rollback";
  }
  return "?";
}

class RecordingSink : public ProgressSink {
 public:
  explicit RecordingSink(System& sys) : console_(sys) {}

  void line(std::string_view text) override {
    // A line that does not end its text would run into the next one on the console.
    if (text.empty() || text.back() != '\n') unterminated_lines.emplace_back(text);
    console_.line(text);
  }
  void stage_started(InstallStage stage) override { events.push_back(stage_id(stage) + " started"); }
  void stage_finished(InstallStage stage, bool succeeded) override {
    events.push_back(stage_id(stage) + (succeeded ? " ok" : " failed"));
  }

  std::vector<std::string> events;
  std::vector<std::string> unterminated_lines;

 private:
  ConsoleProgress console_;
};

}  // namespace varo::testing
