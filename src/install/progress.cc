/*
 * Gives each install stage the short present-tense label a status line shows. The switch has a
 * case for every enumerator, so the fallback after it runs only for a value outside the enum.
 */
#include "install/progress.h"

namespace varo {

std::string_view install_stage_name(InstallStage stage) {
  switch (stage) {
    case InstallStage::Elevation: return "Checking administrator rights";
    case InstallStage::Preparation: return "Preparing folders";
    case InstallStage::Cleanup: return "Clearing leftovers of earlier runs";
    case InstallStage::Download: return "Downloading the agent";
    case InstallStage::Configuration: return "Setting the old configuration aside";
    case InstallStage::ServiceStop: return "Stopping the running agent";
    case InstallStage::Placement: return "Placing the new agent";
    case InstallStage::Enrollment: return "Enrolling this device";
    case InstallStage::ServiceStart: return "Starting the agent service";
    case InstallStage::StartupCheck: return "Checking that the agent runs";
    case InstallStage::Registration: return "Registering the support banner";
    case InstallStage::Rollback: return "Rolling back to the previous build";
  }
  // Reached only when `stage` holds a value that no case names, such as one cast from an integer;
  // the generic label keeps the status line from being empty.
  return "Installing";
}

}  // namespace varo
