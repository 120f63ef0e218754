// Fuzzes the footer reader over an in-memory file and the strict payload JSON reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "startup/payload.h"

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
  return 0;
}
