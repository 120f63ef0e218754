// Fetching the current agent build from the portal, checking it and staging it in a temporary
// file.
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
  std::string path;    // the staged file in the temporary directory
  std::string sha256;  // lower-case digest of what was downloaded
};

// Fetches version.json and the build, checks size and checksum, writes the staged file.
// Reports the download lines; changes nothing outside the temporary directory.
Result<StagedBuild> download_agent(System& sys, ProgressSink& progress, std::string_view server_url);

}  // namespace varo
