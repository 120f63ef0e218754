// Fetching the agent build from the portal, checking it and staging it in a temporary file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

struct StagedBuild {
  std::string path;    // the staged file in the temporary directory
  std::string sha256;  // lower-case digest of what was downloaded
};

Result<StagedBuild> download_agent(System& sys, std::string_view server_url);
std::optional<std::string> fetch_expected_sha256(System& sys, std::string_view url);
std::string temp_file_stem(System& sys);
std::string agent_build_url(std::string_view server_url);
std::string version_json_url(std::string_view server_url);
std::string previous_build_url(std::string_view server_url);

}  // namespace varo
