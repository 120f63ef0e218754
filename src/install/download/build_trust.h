// Whether a downloaded build may be run: its digest against the published one, and the scheme
// it came over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varo {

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
// Case-insensitive hexadecimal comparison of equal-length digests; an empty one never matches.
bool sha256_matches(std::string_view published, std::string_view computed);
// Why a build fetched from `url` over plain HTTP without a digest is refused, and how to fix it.
std::string plain_http_refusal(std::string_view url, std::string_view checksum_hint);

}  // namespace varo
