// A build the download has checked, waiting in the staging folder to be placed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ports.h"
#include "install/download/signed_builds.h"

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

}  // namespace varo
