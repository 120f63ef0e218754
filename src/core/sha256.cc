#include "core/sha256.h"

#include "core/text.h"

namespace varo {

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

std::string Sha256::finish_hex() { return bytes_hex_lower(finish()); }

}  // namespace varo
