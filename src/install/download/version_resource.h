// The version a build's own version resource gives it: the FileVersion numbers of its
// VS_FIXEDFILEINFO. They lie in the resource section, which the build's Authenticode digest
// covers, so a signer who gave a build a version binds it to that version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

struct FileVersion {
  uint32_t most_significant = 0;   // dwFileVersionMS: major << 16 | minor
  uint32_t least_significant = 0;  // dwFileVersionLS: build << 16 | revision
  std::string text() const;        // "major.minor.build.revision"
};

// nullopt: the file is a PE file without a version resource. An error when it is no PE file or
// its headers, resource tree or version block are damaged. Reads only the headers, the
// resource directories and the version block, whatever the file's size.
Result<std::optional<FileVersion>> read_file_version(ReadableFile& file);

}  // namespace varo
