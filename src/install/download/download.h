// install/download: brings a build from the portal into the staging folder and vouches for it
// (digest, signer); changes nothing that is installed.
//
// Fetching the current agent build from the portal into the staging folder, checking it on
// the way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "install/progress.h"
#include "install/download/signed_builds.h"
#include "platform/ports.h"

namespace varo {

// A verified build in the staging folder (on the target's volume), still held through the
// handle it was written and hashed through: nobody else can change it before it is placed.
struct StagedBuild {
  std::string path;    // the staged file in the staging folder
  std::string sha256;  // lower-case digest of what was downloaded
  std::unique_ptr<WritableFile> file;  // open until placed or dropped; may be null
  std::optional<std::string> version;  // as version.json published it, if it did
  // What the record says once the build runs: set when the portal's signed metadata was checked.
  std::optional<AgentVersionRecord> record;

  // Closes the handle and deletes the staged file, whatever is left of it (after a placement
  // by rename it is gone already and the failed delete is of no interest).
  void drop(System& sys) {
    if (file) (void)file->close();
    file.reset();
    (void)sys.files.delete_file(path);
  }
};

// Fetches version.json and the build, streaming the build into its staged file while it is
// hashed, and checks size and checksum; with `signed_builds` required, version.json's signed
// metadata first, against the `recorded` installed version; for a signed installer, the build's
// version resource against the installed build's. Reports the download lines; a build that
// fails any check leaves no staged file, and nothing outside the staging folder changes.
Result<StagedBuild> download_agent(System& sys, ProgressSink& progress, std::string_view server_url,
                                   const SignedBuilds& signed_builds = {},
                                   const std::optional<AgentVersionRecord>& recorded = std::nullopt);

}  // namespace varo
