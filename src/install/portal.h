// The portal as the installer sees it: where the builds and their digests are published, how
// an HTTP failure reads, whether a fetched build may run, and where it is staged. The download
// and the rollback fetch through here, so both apply the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

// A smaller body is an error page or a placeholder, not an agent build.
inline constexpr size_t kMinimumBuildSize = 1024;

// The published "sha256" text exactly as served, or nullopt for any failure.
std::optional<std::string> fetch_expected_sha256(System& sys, std::string_view url);
// The "sha256" string of a version.json body; nullopt unless it is one JSON object holding one.
std::optional<std::string> parse_expected_sha256(std::string_view body);
// "{pid hex}-{unix nanoseconds hex}": unique per process and moment.
std::string temp_file_stem(System& sys);
std::string agent_build_url(std::string_view server_url);
std::string version_json_url(std::string_view server_url);
std::string previous_build_url(std::string_view server_url);
std::string previous_version_json_url(std::string_view server_url);

// "404 Not Found", or "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_text(uint16_t status);
// "HTTP status client error (404 Not Found) for url (URL)" (4xx) or "... server error ..." (5xx).
std::string http_status_error(uint16_t status, std::string_view url);
// The client's failure as an error chain: its kind text over the detail it gave, if any.
Error http_failure_error(const HttpFailure& failure);

// Whether a downloaded build may be run. Over HTTPS the verified certificate authenticates the
// server, so a build without a published digest is acceptable; over plain HTTP nothing does,
// and only a matching published digest makes a build usable.
enum class BuildTrust {
  DigestMatch,     // a published digest matched
  DigestMismatch,  // a published digest did not match: never usable
  TlsOnly,         // no digest published, fetched over https
  Unverifiable,    // no digest published, fetched over plain http: never usable
};
BuildTrust judge_build(std::string_view url, const std::optional<std::string>& published,
                       std::string_view computed_sha256);
// Case-insensitive hexadecimal comparison of equal-length digests.
bool sha256_matches(std::string_view published, std::string_view computed);
// Why a build fetched from `url` over plain HTTP without a digest is refused, and how to fix it.
std::string plain_http_refusal(std::string_view url, std::string_view checksum_hint);

// A failed GET of `url` as the run reports it: the client failure under what was being done.
Error http_failure_in_context(const HttpFailure& failure, std::string_view url);
// A build's GET, with the build download's time limit.
std::expected<HttpResponse, HttpFailure> fetch_build(System& sys, std::string_view url);
// Writes a fetched build to "{temp}\\{name_prefix}{temp_file_stem}.exe"; returns that path.
Result<std::string> stage_build(System& sys, std::string_view name_prefix, std::string_view body);

}  // namespace varo
