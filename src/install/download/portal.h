// The portal as the installer sees it: where the builds and their digests are published, and
// what version.json says of a build. The download and the rollback fetch through here, so both
// apply the same rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ports.h"
#include "startup/build_metadata.h"

namespace varo {

// version.json holds one digest; anything much larger is not one.
inline constexpr size_t kMaximumVersionJsonSize = 64 * 1024;

// What version.json says of a build. Each member is nullopt when it is not published: any
// failure to fetch or read the document counts as nothing published.
struct PublishedBuild {
  std::optional<std::string> sha256;   // the "sha256" text exactly as served
  std::optional<std::string> version;  // "version": printable ASCII, at most 64 characters
  // The signed members exactly as served, for a build that requires them; `unreadable` says
  // why there are none when the document could not be had at all.
  BuildMetadata metadata;
  std::optional<std::string> unreadable;
};
PublishedBuild fetch_published_build(System& sys, std::string_view url);
// From a version.json body: members only of one JSON object, and only when they are strings.
PublishedBuild parse_published_build(std::string_view body);
std::string agent_build_url(std::string_view server_url);
std::string version_json_url(std::string_view server_url);
std::string previous_build_url(std::string_view server_url);
std::string previous_version_json_url(std::string_view server_url);

}  // namespace varo
