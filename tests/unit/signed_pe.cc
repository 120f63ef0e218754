/*
 * Builds little-endian PE images in memory for tests. unsigned_pe lays out headers and a patterned
 * body. signed_pe appends a certificate table and points the security directory at it, and
 * with_version_resource adds one resource section. Every write goes through put16/put32 at fixed
 * offsets into a buffer that must already be long enough. reference_checksum and last_certificate
 * read back what the builders wrote, so the checksum has to be written after every other field it
 * covers.
 */
#include "signed_pe.h"

namespace varo::pe_test {

uint32_t get32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // Runs from the highest byte down so each shift moves earlier bytes up: bytes 01 02 03 04 read
  // as 0x04030201.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}

// Takes the buffer by value, so zeroing the checksum field here leaves the caller's bytes as they
// were.
uint32_t reference_checksum(std::string b) {
  // The length is taken before the odd-size padding, so the added zero byte is summed but not
  // counted.
  const auto length = static_cast<uint32_t>(b.size());
  put32(b, kChecksumField, 0);
  if (b.size() % 2) b += '\0';
  uint32_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    sum += static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
    // Folds the carry back in after each word: 0xFFFF + 0x0002 = 0x10001 becomes 0x0001 + 1 =
    // 0x0002.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum + length;
}

std::string unsigned_pe(bool pe32_plus) {
  std::string b(kBodyEnd, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, kPeHeader);
  b.replace(kPeHeader, 4, std::string("PE\0\0", 4));
  put16(b, kPeHeader + 4, 0x8664);
  // Optional-header size, 240 or 224 bytes, which also puts the section headers right after the
  // optional header.
  put16(b, kPeHeader + 4 + 16, pe32_plus ? 240 : 224);
  put16(b, kOptional, pe32_plus ? 0x20B : 0x10B);
  // A data-directory count of 16 at each format's offset; security_entry finds directory 4 in the
  // table that follows.
  put32(b, kOptional + (pe32_plus ? 108 : 92), 16);
  // Every byte from 0x400 depends on its offset, so a change anywhere in the body alters any
  // digest of it.
  for (size_t i = 0x400; i < kBodyEnd; ++i) b[i] = static_cast<char>(i * 7);
  return b;
}

std::string signed_pe(const SignedPe& spec) {
  std::string b = unsigned_pe(spec.pe32_plus);
  // The table starts at the old end, 0x1400, which is already a multiple of 8.
  const size_t table = b.size();
  for (size_t i = 0; i < spec.certificate_lengths.size(); ++i) {
    uint32_t length = spec.certificate_lengths[i];
    std::string entry(length, '\0');
    put32(entry, 0, length);
    put16(entry, 4, 0x0200);
    put16(entry, 6, 0x0002);
    // The content depends on both position and i, so two entries of equal length still differ.
    for (size_t j = 8; j < length; ++j) entry[j] = static_cast<char>(0x30 + j % 61 + i);
    // Rounds up to 8: 1237 becomes 1240 with three zeros, while dwLength keeps 1237.
    entry.resize((length + 7) / 8 * 8, '\0');
    b += entry;
  }
  put32(b, security_entry(spec.pe32_plus), static_cast<uint32_t>(table));
  // The directory size counts the padding too, so the table ends exactly at the file's end.
  put32(b, security_entry(spec.pe32_plus) + 4, static_cast<uint32_t>(b.size() - table));
  if (spec.with_checksum) put32(b, kChecksumField, reference_checksum(b));
  return b;
}

std::string with_version_resource(std::string f, std::optional<std::pair<uint32_t, uint32_t>> file_version,
                                  uint32_t type) {
  // The section header is placed after a 240-byte optional header, so this layout matches only
  // PE32+ input.
  const size_t r = kResourceRaw, sections = kOptional + 240;
  put16(f, kPeHeader + 6, 1);
  put16(f, r + 14, 1);
  put32(f, r + 16, type);
  // The high bit marks a subdirectory: the tree runs through r+0x00, r+0x18 and r+0x30, each with
  // one ID entry, and ends in the data entry at r+0x48.
  put32(f, r + 20, 0x80000000u | 0x18);
  put16(f, r + 0x18 + 14, 1);
  put32(f, r + 0x18 + 16, 1);
  put32(f, r + 0x18 + 20, 0x80000000u | 0x30);
  put16(f, r + 0x30 + 14, 1);
  put32(f, r + 0x30 + 16, 0x409);
  // No high bit, so this offset names a data entry, not a further directory.
  put32(f, r + 0x30 + 20, 0x48);
  const size_t block = r + 0x58;
  // With the section mapping raw 0x200 to RVA 0x1000, RVA kResourceRva+0x58 lands at file offset
  // r+0x58, which is block.
  put32(f, r + 0x48, kResourceRva + 0x58);
  put32(f, r + 0x48 + 4, 92);
  put16(f, block, 92);
  put16(f, block + 2, file_version ? 52 : 0);
  const char16_t key[] = u"VS_VERSION_INFO";
  // Sixteen UTF-16 units, 15 characters and the terminating null, fill block+6 to block+38.
  for (size_t i = 0; i < 16; ++i) put16(f, block + 6 + i * 2, key[i]);
  if (file_version) {
    put32(f, block + 40, 0xFEEF04BD);
    put32(f, block + 44, 0x00010000);
    put32(f, block + 48, file_version->first);
    put32(f, block + 52, file_version->second);
  }
  const uint32_t size = 0x200;
  // Data directory 2 of the table, since each entry is 8 bytes.
  put32(f, kOptional + 112 + 2 * 8, kResourceRva);
  put32(f, kOptional + 112 + 2 * 8 + 4, size);
  f.replace(sections, 5, ".rsrc");
  put32(f, sections + 8, size);
  put32(f, sections + 12, kResourceRva);
  put32(f, sections + 16, size);
  put32(f, sections + 20, kResourceRaw);
  return f;
}

size_t last_certificate(const std::string& b, bool pe32_plus) {
  // Steps from the table start by each dwLength rounded up to 8 and stops at the entry whose
  // rounded end reaches the table's end. For {16, 1237} it moves once, from 0x1400 to 0x1410,
  // because 0x1410 + 1240 equals the end.
  size_t pos = get32(b, security_entry(pe32_plus)), end = pos + get32(b, security_entry(pe32_plus) + 4);
  while (pos + (get32(b, pos) + 7) / 8 * 8 < end) pos += (get32(b, pos) + 7) / 8 * 8;
  return pos;
}

}  // namespace varo::pe_test
