/*
 * Builds the portal's download and version.json URLs from a server URL, and turns a fetched
 * version.json into a PublishedBuild. fetch_published_build does a size-capped GET and hands a
 * readable body to parse_published_build. Any failure on the way yields a PublishedBuild whose
 * only member set is `unreadable`.
 */
#include "install/download/portal.h"

#include <algorithm>

#include "core/locations.h"
#include "install/waits.h"

namespace varo {

namespace {

constexpr std::string_view kBuildPath = "/static/downloads/varo-agent/windows/varo-agent.exe";
constexpr std::string_view kVersionPath = "/static/downloads/varo-agent/windows/version.json";
constexpr std::string_view kPreviousPath =
    "/static/downloads/varo-agent/windows/previous/varo-agent.exe";
constexpr std::string_view kPreviousVersionPath =
    "/static/downloads/varo-agent/windows/previous/version.json";

// Trailing slashes are stripped so the join never doubles one: "portal//" with kVersionPath gives
// "portal/static/downloads/...".
std::string endpoint(std::string_view server_url, std::string_view path) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return std::string(server_url) + std::string(path);
}

}  // namespace

std::string agent_build_url(std::string_view server_url) { return endpoint(server_url, kBuildPath); }
std::string version_json_url(std::string_view server_url) { return endpoint(server_url, kVersionPath); }
std::string previous_build_url(std::string_view server_url) {
  return endpoint(server_url, kPreviousPath);
}
std::string previous_version_json_url(std::string_view server_url) {
  return endpoint(server_url, kPreviousVersionPath);
}

PublishedBuild fetch_published_build(System& sys, std::string_view url) {
  auto response = sys.http.get(url, waits::kChecksumTimeout, where::kUserAgent, kMaximumVersionJsonSize);
  PublishedBuild none;
  if (!response) {
    none.unreadable = response.error().message;
    return none;
  }
  // Only a 4xx or 5xx answer counts as a failure here, reported as "HTTP 404 Not Found", or just
  // "HTTP 404" when there is no reason phrase. Any other status has its body parsed.
  if (response->status >= 400 && response->status <= 599) {
    none.unreadable = "HTTP " + std::to_string(response->status) +
                      (response->reason.empty() ? "" : " " + response->reason);
    return none;
  }
  return parse_published_build(response->body);
}

PublishedBuild parse_published_build(std::string_view body) {
  auto metadata = parse_build_metadata(body);
  if (!metadata) {
    PublishedBuild none;
    none.unreadable = metadata.error().one_line();
    return none;
  }
  // metadata is kept whole as parsed, and the label check below clears only the top-level version.
  // For "1.4.2\n" the 0x0A byte makes version nullopt, while metadata.version keeps the text.
  PublishedBuild published{metadata->sha256, metadata->version, *metadata, std::nullopt};
  // It is shown in Installed apps and written into a registry file: nothing but a plain label.
  if (published.version &&
      (published.version->empty() || published.version->size() > 64 ||
       std::any_of(published.version->begin(), published.version->end(), [](char c) { return c < 0x20 || c > 0x7e; })))
    published.version.reset();
  return published;
}

}  // namespace varo
