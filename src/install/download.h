// Fetching the current agent build from the portal into the staging folder, checking it on
// the way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "install/portal.h"
#include "install/progress.h"
#include "platform/ports.h"

namespace varo {

struct StagedBuild {
  std::string path;    // the staged file in the staging folder
  std::string sha256;  // lower-case digest of what was downloaded
};

// Fetches version.json and the build, streaming the build into its staged file while it is
// hashed, and checks size and checksum. Reports the download lines; a build that fails any
// check leaves no staged file, and nothing outside the staging folder changes.
Result<StagedBuild> download_agent(System& sys, ProgressSink& progress, std::string_view server_url);

}  // namespace varo
