// The portal's signed, expiring metadata of an agent build: members of version.json beside its
// "sha256". A build configured with VARO_REQUIRE_SIGNED_BUILDS installs only builds whose
// metadata one of its portal keys (VARO_PAYLOAD_KEYS) signed, that has not expired, that names
// the role it is served for, and whose version is not older than the one installed. The
// portal's key signs on demand, so it can stop a stale mirror or an attacker on plain HTTP, not
// a portal that was broken into: that is the version resource's part, which the code-signing
// key vouches for.
//
// "signature" is ECDSA P-256 over SHA-256 of `build_metadata_signed_bytes`, written like the
// settings' signature (startup/payload_signature.h): the standard base64 of r || s.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "startup/payload_signature.h"

namespace varo {

// Whether this build requires the signed metadata, and the keys it must verify with.
struct SignedBuilds {
  bool required = false;
  PayloadKeys keys;
};

// Never the settings' label: a signature over a footer can never pass for one over a build.
inline constexpr std::string_view kBuildMetadataLabel{"VARO_BUILD_METADATA_V1\0", 23};

inline constexpr std::string_view kRoleCurrent = "current";
inline constexpr std::string_view kRolePrevious = "previous";

// The members as the JSON strings hold them after unescaping; nullopt when absent or not a
// string.
struct BuildMetadata {
  std::optional<std::string> role;
  std::optional<std::string> sha256;
  std::optional<std::string> version;
  std::optional<std::string> expires;
  std::optional<std::string> signature;
};
// From a version.json body: only members of one JSON object. An error when the body is no
// JSON object.
Result<BuildMetadata> parse_build_metadata(std::string_view body);

// The label, then role, sha256, version and expires, each as its length in bytes (unsigned
// 64-bit little-endian) and its bytes exactly as the JSON holds them; an absent member as the
// empty text (a build that requires the metadata refuses it before any signature is checked).
std::string build_metadata_signed_bytes(const BuildMetadata& metadata);

// "YYYY-MM-DDTHH:MM:SSZ", optionally with a fraction of a second, in UTC only: seconds since
// 1970-01-01. An error when the text is not that form or not a real instant.
Result<int64_t> parse_utc_timestamp(std::string_view text);
// Seconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ".
std::string format_utc_timestamp(int64_t seconds);

// The fingerprint operators see for a portal key: the lower-case SHA-256 of its
// SubjectPublicKeyInfo DER, which `openssl pkey -pubin -in key.pem -outform DER | sha256sum`
// prints too.
std::string portal_key_fingerprint(const PayloadKey& key);

}  // namespace varo
