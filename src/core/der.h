// A reader for the DER encoding of ASN.1, as far as signed code needs it: definite lengths,
// single-byte tags, items walked in place without copying.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace varo {

struct DerItem {
  uint8_t tag = 0;             // the identifier octet (0x30 SEQUENCE, 0xA0 [0] constructed, ...)
  std::string_view content;    // the content octets
  std::string_view encoded;    // tag, length and content
};

inline constexpr uint8_t kDerInteger = 0x02;
inline constexpr uint8_t kDerOctetString = 0x04;
inline constexpr uint8_t kDerOid = 0x06;
inline constexpr uint8_t kDerSequence = 0x30;
inline constexpr uint8_t kDerSet = 0x31;
inline constexpr uint8_t kDerContext0 = 0xA0;  // [0], constructed

// The item at the start of `bytes`; nullopt when it is not one whole DER item (an indefinite or
// overlong length, a length past the end, a multi-byte tag). Bytes after it are ignored.
std::optional<DerItem> der_item(std::string_view bytes);
// The items that make up `content`, in order; nullopt unless they fill it exactly.
std::optional<std::vector<DerItem>> der_items(std::string_view content);

}  // namespace varo
