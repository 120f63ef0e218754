// The payload footer that the portal appends to a downloaded installer (a PE overlay the
// Windows loader ignores):
//   [executable][JSON text, L bytes][L as u64 little-endian][16-byte magic "VARO_PAYLOAD_V1\0"]
// The installer only reads it; varo-stamp writes, shows and strips it with the same code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

enum class SupportMode { Persistent, AdHoc };

// "persistent" / "ad_hoc": the form that leaves the program.
std::string_view support_mode_text(SupportMode mode);
std::optional<SupportMode> parse_support_mode(std::string_view text);

struct Payload {
  std::string server_url;
  std::string site_id;
  std::string enrollment_key;
  std::string support_mode = "persistent";

  friend bool operator==(const Payload&, const Payload&) = default;
};

inline constexpr std::string_view kPayloadMagic{"VARO_PAYLOAD_V1\0", 16};
inline constexpr uint64_t kFooterTrailerSize = 24;  // length field + magic

// No footer is an ordinary outcome (the un-stamped build): a value holding nullopt.
Result<std::optional<Payload>> read_embedded_payload(System& sys);
// The footer of an already opened file; reads only the last 24 bytes and the L JSON bytes.
Result<std::optional<Payload>> read_payload_footer(ReadableFile& file);
// The same over a whole file held in memory (varo-stamp reads the copies it works on).
Result<std::optional<Payload>> read_payload_footer(std::string_view file_bytes);
// Strict: duplicate members, wrong types (null included), trailing bytes other than JSON white
// space are all invalid. An absent support_mode becomes "persistent".
Result<Payload> parse_payload(std::string_view json);

// The bytes to append to an executable: json, its length, the magic.
std::string encode_footer(std::string_view json);
// The JSON text of a payload, members in the reader's order.
std::string payload_json(const Payload& payload);

}  // namespace varo
