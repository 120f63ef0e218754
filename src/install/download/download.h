// install/download: brings a build from the portal into the staging folder and vouches for it
// (digest, signer); changes nothing that is installed.
//
// Fetching the current agent build from the portal into the staging folder, checking it on
// the way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "install/progress.h"
#include "install/download/signed_builds.h"
#include "install/download/staged_build.h"
#include "platform/ports.h"

namespace varo {

// Fetches version.json and the build, streaming the build into its staged file while it is
// hashed, and checks size and checksum; with `signed_builds` required, version.json's signed
// metadata first, against the `recorded` installed version; for a signed installer, the build's
// version resource against the installed build's. Reports the download lines; a build that
// fails any check leaves no staged file, and nothing outside the staging folder changes.
Result<StagedBuild> download_agent(System& sys, ProgressSink& progress, std::string_view server_url,
                                   const SignedBuilds& signed_builds = {},
                                   const std::optional<AgentVersionRecord>& recorded = std::nullopt);

}  // namespace varo
