// Little-endian fields of the file formats the installer reads and writes: PE headers, the
// certificate table, the payload footer. The caller has checked that the field lies inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varo {

inline uint64_t read_le(std::string_view bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

inline void write_le(std::string& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// `width` bytes of `value`, for a field appended at the end.
inline std::string le_field(uint64_t value, int width) {
  std::string out(static_cast<size_t>(width), '\0');
  write_le(out, 0, value, width);
  return out;
}

}  // namespace varo
