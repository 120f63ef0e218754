// Fuzzes the footer reader over an in-memory file, the strict payload JSON reader and the
// reader of the payload signature's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "startup/payload.h"
#include "startup/payload_signature.h"

namespace {

// Fails reads before the start or past the end, like the Windows file does.
class MemoryFile final : public varo::ReadableFile {
 public:
  explicit MemoryFile(std::string_view bytes) : bytes_(bytes) {}
  varo::Result<uint64_t> size() override { return bytes_.size(); }
  varo::Result<std::string> read_at(int64_t offset, size_t length) override {
    // The reader promises never to ask for a position before the file.
    if (offset < 0) std::abort();
    if (static_cast<uint64_t>(offset) > bytes_.size() || length > bytes_.size() - offset)
      return varo::fail("failed to fill whole buffer");
    total_read += length;
    return std::string(bytes_.substr(static_cast<size_t>(offset), length));
  }
  size_t total_read = 0;

 private:
  std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  MemoryFile file(bytes);
  auto footer = varo::read_payload_footer(file);
  // Only the 24-byte trailer and the JSON text are ever read.
  if (file.total_read > 24 + (size >= 24 ? size - 24 : 0)) std::abort();
  if (footer && *footer) {
    // A payload that was accepted must say what its JSON says when read again.
    auto again = varo::parse_payload(varo::payload_json(**footer));
    if (!again || !(*again == **footer)) std::abort();
  }

  auto parsed = varo::parse_payload(bytes);
  if (parsed) {
    // Stamped into a file of its own, the same JSON must come back out unchanged.
    std::string stamped = "MZ" + varo::encode_footer(bytes);
    MemoryFile round(stamped);
    auto back = varo::read_payload_footer(round);
    if (!back || !*back || !(**back == *parsed)) std::abort();
  }

  // The signature's text has one form per signature: what is accepted is 64 bytes that encode
  // back to the very same text, and any 64 bytes come back from their text.
  auto signature = varo::decode_payload_signature(bytes);
  if (signature && (signature->size() != 64 || varo::encode_payload_signature(*signature) != bytes)) std::abort();
  if (size >= 64) {
    auto back = varo::decode_payload_signature(varo::encode_payload_signature(bytes.substr(0, 64)));
    if (!back || *back != bytes.substr(0, 64)) std::abort();
  }
  if (parsed) {
    // The signed bytes of a payload carry each field behind its length: they give the fields back.
    std::string signed_bytes = varo::payload_signed_bytes(*parsed);
    std::string_view rest(signed_bytes);
    if (!rest.starts_with(varo::kPayloadSignatureLabel)) std::abort();
    rest.remove_prefix(varo::kPayloadSignatureLabel.size());
    for (const std::string* field :
         {&parsed->server_url, &parsed->site_id, &parsed->enrollment_key, &parsed->support_mode}) {
      if (rest.size() < 8) std::abort();
      uint64_t length = 0;
      for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(rest[i]);
      rest.remove_prefix(8);
      if (length > rest.size() || rest.substr(0, length) != *field) std::abort();
      rest.remove_prefix(length);
    }
    if (!rest.empty()) std::abort();
  }
  return 0;
}
