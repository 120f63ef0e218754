#include "install/support_session/support_files.h"

#include "core/locations.h"
#include "core/text.h"

namespace varo {

std::string support_data_dir(Host& host) {
  // Never the ProgramData variable: the banner runs with the user's environment, and a marker or
  // session file it follows there is one the user made, not the agent.
  auto root = host.program_data_directory();
  if (!root || root->empty()) return where::kDataDir;
  return join_path(*root, "Varo");
}

}  // namespace varo
