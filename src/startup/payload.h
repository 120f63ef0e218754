// The payload footer that the portal appends to a downloaded installer (a PE overlay the
// Windows loader ignores):
//   [executable][JSON text, L bytes][L as u64 little-endian][16-byte magic "VARO_PAYLOAD_V1\0"]
// The installer reads it and strips it from the copy it leaves behind; varo-stamp writes, shows
// and strips it with the same code.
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
  // The member "signature" as the JSON holds it (startup/payload_signature.h), when there is
  // one; a member of another JSON type is kept as an empty text, which no key verifies.
  std::optional<std::string> signature;

  friend bool operator==(const Payload&, const Payload&) = default;
};

inline constexpr std::string_view kPayloadMagic{"VARO_PAYLOAD_V1\0", 16};
inline constexpr uint64_t kFooterTrailerSize = 24;  // length field + magic

// A file held whole in memory (the bytes must outlive it), read like one on disk.
class MemoryFile final : public ReadableFile {
 public:
  explicit MemoryFile(std::string_view bytes) : bytes_(bytes) {}
  Result<uint64_t> size() override;
  Result<std::string> read_at(int64_t offset, size_t length) override;

 private:
  std::string_view bytes_;
};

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
// A signed executable keeps its Authenticode signature when stamped: the footer goes inside the
// signature's certificate table (which ends the file), behind zero padding that keeps the table
// 8-byte aligned, and the table's and its last certificate's lengths grow by as much. It is
// still the file's last bytes, so the installer reads it the same way.
inline constexpr uint64_t signed_footer_padding(uint64_t json_length) { return (8 - json_length % 8) % 8; }
// The JSON length the footer ending `file_bytes` declares; nullopt when no footer ends it. An
// error when the length cannot be right.
Result<std::optional<uint64_t>> footer_json_length(std::string_view file_bytes);
// The executable without its footer, byte for byte what was stamped (a signed one with its
// signature's lengths and a correct PE checksum as they were); unchanged when it has none. A
// footer whose length cannot be right, or a signature whose certificate table cannot be read,
// is an error: there is no telling where the executable ends.
Result<std::string> strip_payload_footer(std::string_view file_bytes);
// The JSON text of a payload, members in the reader's order (the signature last, when it has one).
std::string payload_json(const Payload& payload);

}  // namespace varo
