/*
 * Turns a payload into the exact bytes the portal signs, converts the 64-byte r || s signature to
 * and from its 88-character base64 member, and checks that member against a list of P-256 public
 * keys through CodeSigning::verify_p256_signature. check_payload_signature ties these together:
 * with no keys everything passes, a member that is absent, does not decode or does not verify is
 * refused with the fixed messages, and only a failure to use any key at all becomes a wrapped
 * system error.
 */
#include "startup/payload_signature.h"

#include <cstdint>
#include <optional>

namespace varo {

namespace {

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kSignatureSize = 64;
// 64 bytes are 21 groups of three and one byte left over: 88 characters ending in "==".
constexpr size_t kSignatureTextSize = 88;

void append_field(std::string& out, std::string_view field) {
  const uint64_t length = field.size();
  // The length goes low byte first, eight bytes in all: a 10-byte field is preceded by 0A and then
  // seven zero bytes.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  out += field;
}

// '=' is not in the alphabet, so padding anywhere in the first 86 characters is refused by the
// loop below.
int base64_value(char c) {
  size_t at = kBase64.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string payload_signed_bytes(const Payload& payload) {
  std::string out(kPayloadSignatureLabel);
  for (const std::string* field :
       {&payload.server_url, &payload.site_id, &payload.enrollment_key, &payload.support_mode})
    append_field(out, *field);
  return out;
}

Result<std::string> decode_payload_signature(std::string_view text) {
  if (text.size() != kSignatureTextSize)
    return fail("the signature is " + std::to_string(text.size()) + " characters long, not " +
                std::to_string(kSignatureTextSize));
  // Only exactly two trailing '=' are accepted; a '=' third from the end is refused here with the
  // padding message rather than as a stray character.
  if (!text.ends_with("==") || text[text.size() - 3] == '=')
    return fail("the signature does not end in the padding of 64 bytes");
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  // The 86 characters before the padding are 21 full groups of four, giving 63 bytes, plus two
  // leftover characters that stay in `bits` with count 2.
  for (char c : text.substr(0, kSignatureTextSize - 2)) {
    int v = base64_value(c);
    if (v < 0) return fail("the signature holds a character outside base64");
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  // Two characters left: twelve bits, of which the last four must be zero (one text per signature).
  if ((bits & 0x0F) != 0) return fail("the signature's last base64 character carries unused bits");
  // The top eight of those twelve bits are the 64th byte.
  out += static_cast<char>((bits >> 4) & 0xFF);
  return out;
}

std::string encode_payload_signature(std::string_view signature) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= signature.size(); i += 3) {
    uint32_t bits = (static_cast<unsigned char>(signature[i]) << 16) |
                    (static_cast<unsigned char>(signature[i + 1]) << 8) | static_cast<unsigned char>(signature[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64[(bits >> shift) & 0x3F];
  }
  // One leftover byte gives two characters and "==", two give three characters and "="; 64 bytes
  // leave one, which matches what the decoder requires.
  if (size_t rest = signature.size() - i; rest > 0) {
    uint32_t bits = static_cast<uint32_t>(static_cast<unsigned char>(signature[i])) << 16;
    if (rest == 2) bits |= static_cast<uint32_t>(static_cast<unsigned char>(signature[i + 1])) << 8;
    out += kBase64[(bits >> 18) & 0x3F];
    out += kBase64[(bits >> 12) & 0x3F];
    out += rest == 2 ? kBase64[(bits >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Result<std::optional<size_t>> find_verifying_key(CodeSigning& signing, std::string_view message,
                                                  std::string_view signature, PayloadKeys keys) {
  // `unchecked` keeps the first error the system reported and `used` counts the keys it could
  // apply, so a rejection by one usable key outweighs errors from the others.
  std::optional<Error> unchecked;
  size_t used = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string_view xy(reinterpret_cast<const char*>(keys[i].xy.data()), keys[i].xy.size());
    auto verified = signing.verify_p256_signature(xy, message, signature);
    // Keys are tried in order, and the first that verifies wins.
    if (verified && *verified) return std::optional<size_t>(i);
    if (verified) ++used;
    else if (!unchecked) unchecked = verified.error();
  }
  // A key the system cannot use says nothing about the message; when no key could be used at all
  // the caller must not blame the download.
  if (used == 0 && unchecked) return fail(std::move(*unchecked));
  return std::optional<size_t>();
}

Status check_payload_signature(CodeSigning& signing, const Payload& payload, PayloadKeys keys) {
  if (keys.empty()) return {};
  if (!payload.signature) return fail(kPayloadUnsigned);
  auto signature = decode_payload_signature(*payload.signature);
  if (!signature) return fail(kPayloadSignatureInvalid);
  // The signature member itself is not part of the signed bytes.
  auto key = find_verifying_key(signing, payload_signed_bytes(payload), *signature, keys);
  if (!key)
    return fail(std::move(key.error())
                    .context("the portal signature of the settings embedded in this installer cannot be checked"));
  if (*key) return {};
  return fail(kPayloadSignatureInvalid);
}

}  // namespace varo
