#include "core/der.h"

namespace varo {

std::optional<DerItem> der_item(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto tag = static_cast<uint8_t>(bytes[0]);
  if ((tag & 0x1F) == 0x1F) return std::nullopt;
  const auto first = static_cast<uint8_t>(bytes[1]);
  size_t header = 2;
  uint64_t length = first;
  if (first & 0x80) {
    const size_t count = first & 0x7F;
    // 0x80 is BER's indefinite length; more than four length octets is no file this reads.
    if (count == 0 || count > 4 || bytes.size() < 2 + count) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<uint8_t>(bytes[2 + i]);
    if (length < 0x80 || (length >> (8 * (count - 1))) == 0) return std::nullopt;  // not the shortest form
    header += count;
  }
  if (length > bytes.size() - header) return std::nullopt;
  return DerItem{tag, bytes.substr(header, length), bytes.substr(0, header + length)};
}

std::optional<std::vector<DerItem>> der_items(std::string_view content) {
  std::vector<DerItem> items;
  while (!content.empty()) {
    auto item = der_item(content);
    if (!item) return std::nullopt;
    content.remove_prefix(item->encoded.size());
    items.push_back(*item);
  }
  return items;
}

}  // namespace varo
