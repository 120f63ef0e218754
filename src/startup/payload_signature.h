// The portal's signature over the settings in the payload footer. A release installer carries
// the portal's public keys (compiled in from the build option VARO_PAYLOAD_KEYS) and takes the
// footer's settings only when one of them verifies the footer's "signature" member; without
// that, anyone who can rewrite the file's last bytes chooses the server the agent enrolls with.
//
// The signature is ECDSA P-256 over SHA-256 of `payload_signed_bytes`, written in the footer's
// JSON as the standard base64 (with padding) of the 64 bytes r || s, each big-endian. The member
// rides along in the same JSON object, so readers that do not know it ignore it and the footer's
// layout is unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/ports.h"
#include "startup/payload.h"

namespace varo {

// A P-256 public key as the point's coordinates X || Y, 32 bytes each, big-endian.
struct PayloadKey {
  std::array<unsigned char, 64> xy{};
};
using PayloadKeys = std::span<const PayloadKey>;

// The keys this build was given at configure time; empty for a build without keys.
PayloadKeys built_in_payload_keys();

inline constexpr std::string_view kPayloadSignatureLabel{"VARO_PAYLOAD_SIGNATURE_V1\0", 26};

// What is signed: the label (its version and a zero byte included), then server_url, site_id,
// enrollment_key and support_mode, each as its length in bytes (unsigned 64-bit, little-endian)
// followed by its bytes exactly as the JSON holds them (untrimmed; support_mode "persistent"
// when the member is absent). Lengths in front of every field keep two different payloads from
// ever giving the same bytes, whatever their texts contain.
std::string payload_signed_bytes(const Payload& payload);

// The 64 signature bytes r || s from the member's text: exactly 88 characters of standard
// base64 with its padding, nothing else (no white space, no line breaks, unused bits zero).
Result<std::string> decode_payload_signature(std::string_view text);
// The member's text for 64 signature bytes.
std::string encode_payload_signature(std::string_view signature);

// The messages a build with keys refuses a footer with. They are settings errors: shown as
// "Error: ..." and the run ends before anything changes.
inline constexpr const char* kPayloadUnsigned =
    "the settings embedded in this installer are not signed by the Varo portal, and this installer "
    "accepts only signed settings. Re-download the Windows installer from the Varo portal (Sites \u2192 "
    "your site \u2192 'Download Windows installer').";
inline constexpr const char* kPayloadSignatureInvalid =
    "the settings embedded in this installer do not carry a valid Varo portal signature: they were "
    "changed after the portal stamped the installer, or another portal stamped it. Do not run this "
    "copy; re-download the Windows installer from the Varo portal (Sites \u2192 your site \u2192 "
    "'Download Windows installer').";

// The index of the first of `keys` that verifies `signature` (r || s) over `message`; nullopt
// when none does; an error only when the system could use none of them.
Result<std::optional<size_t>> find_verifying_key(CodeSigning& signing, std::string_view message,
                                                  std::string_view signature, PayloadKeys keys);

// Success when one of `keys` verifies the payload's signature. With no keys at all every
// payload passes: the build authenticates nothing (the caller says so in the log).
Status check_payload_signature(CodeSigning& signing, const Payload& payload, PayloadKeys keys);

}  // namespace varo
