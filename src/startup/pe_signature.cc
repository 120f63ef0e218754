/*
 * Locates a PE file's Authenticode certificate table and resizes its last certificate while
 * keeping the lengths and the checksum consistent. find_headers follows e_lfanew to the PE
 * signature and the optional header, locate_table reads and bounds-checks the security directory
 * entry, and walk_table steps through the WIN_CERTIFICATE entries to find the last one. The public
 * functions either run both steps over a file in memory or take the head and the table bytes
 * separately. grow and shrink rewrite the directory size, the last certificate's length and, only
 * when it was correct, the checksum.
 */
#include "startup/pe_signature.h"

#include "core/le_bytes.h"
#include "core/text.h"

#include <algorithm>

namespace varo {

namespace {

constexpr uint64_t kLfanewField = 0x3C;
constexpr uint64_t kCoffHeaderSize = 20;
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint64_t kSecurityDirectoryIndex = 4;
constexpr uint64_t kCertificateHeaderSize = 8;  // dwLength, wRevision, wCertificateType

// Rounds up to a multiple of 8: 13 gives 16, 16 stays 16.
uint64_t align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

std::string hex(uint64_t n) { return "0x" + to_hex_lower(n); }

// The optional header's start and size, once the DOS stub has led to a "PE\0\0" signature.
struct Headers {
  uint64_t optional;
  uint64_t optional_size;
};

// `head` is the start of the file (all of it, or at least its headers); `n` the file's size.
Result<std::optional<Headers>> find_headers(std::string_view head, uint64_t n) {
  // A file without "MZ" or without the "PE\0\0" signature is not a PE file: nullopt, not an error.
  if (n < kLfanewField + 4 || head.size() < kLfanewField + 4 || head.substr(0, 2) != "MZ") return std::nullopt;
  const uint64_t pe = read_le(head, kLfanewField, 4);
  if (pe + 4 > n || pe + 4 > head.size() || head.substr(pe, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
  const uint64_t coff = pe + 4;
  if (coff + kCoffHeaderSize > std::min<uint64_t>(n, head.size()))
    return fail("the PE headers are truncated (file size " + std::to_string(n) + ")");
  // The optional header follows the 20-byte COFF header, whose SizeOfOptionalHeader is at offset
  // 16.
  Headers h{coff + kCoffHeaderSize, read_le(head, coff + 16, 2)};
  if (h.optional + h.optional_size > std::min<uint64_t>(n, head.size()) || h.optional_size < 2)
    return fail("the PE optional header is truncated (file size " + std::to_string(n) + ")");
  return h;
}

// Walks the WIN_CERTIFICATE entries (each starts on an 8-byte boundary) and returns the file
// offset of the last. `table` holds the table's bytes, which start at file offset `offset`.
Result<uint64_t> last_certificate_in(std::string_view table, uint64_t offset, uint64_t end) {
  uint64_t pos = offset;
  for (;;) {
    if (pos + kCertificateHeaderSize > end)
      return fail("the certificate table at " + hex(offset) + " ends inside a certificate header");
    const uint64_t length = read_le(table, pos - offset, 4);
    if (length < kCertificateHeaderSize || pos + length > end)
      return fail("the certificate at " + hex(pos) + " (length " + std::to_string(length) +
                  ") overruns the certificate table, which ends at " + hex(end));
    // An entry is the last when its aligned end reaches the table's end: in a 0x20-byte table at
    // 0x1000, a first entry of length 0x1C aligns to 0x20 and ends at 0x1020, so it is last.
    if (pos + align8(length) >= end) return pos;
    pos += align8(length);
  }
}

// Writes the new lengths and keeps a correct PE checksum correct (a wrong or absent one is left
// as it was, so that undoing a change gives back the very same bytes).
std::string resized(std::string file, const CertificateTable& table, std::string_view original, int64_t delta) {
  const uint64_t certificate_length = read_le(file, table.last_certificate, 4);
  write_le(file, table.directory_entry + 4, static_cast<uint32_t>(table.size + delta), 4);
  write_le(file, table.last_certificate, static_cast<uint32_t>(certificate_length + delta), 4);
  // The checksum is judged on the original bytes; only a nonzero stored value that matches is
  // recomputed over the new file, which is why resizing and then resizing back gives identical
  // bytes.
  const uint64_t stored = read_le(original, table.checksum_field, 4);
  if (stored != 0 && stored == pe_checksum(original, table.checksum_field))
    write_le(file, table.checksum_field, pe_checksum(file, table.checksum_field), 4);
  return file;
}

std::string directory_text(const CertificateTable& table) {
  return "the security directory (offset " + hex(table.offset) + ", size " + std::to_string(table.size) + ")";
}

// The table as the headers describe it, not yet walked (last_certificate is 0). A file without
// a signature has none (nullopt), or, with `empty_when_unsigned`, an empty one at its end.
Result<std::optional<CertificateTable>> locate_table(std::string_view file, uint64_t file_size,
                                                     bool empty_when_unsigned = false) {
  auto headers = find_headers(file, file_size);
  if (!headers) return fail(headers.error());
  if (!*headers) return std::nullopt;
  const auto [optional, optional_size] = **headers;
  const uint64_t magic = read_le(file, optional, 2);
  if (magic != kPe32Magic && magic != kPe32PlusMagic)
    return fail("the PE optional header has the unknown magic " + hex(magic));
  // NumberOfRvaAndSizes is at offset 92 in PE32 and 108 in PE32+; the 8-byte directory entries
  // follow it, so the security entry (index 4) starts 36 bytes later, at optional + 128 for PE32.
  const uint64_t count_field = optional + (magic == kPe32Magic ? 92 : 108);
  const uint64_t entry = count_field + 4 + 8 * kSecurityDirectoryIndex;
  // Too few directories, or an optional header too short to hold the entry, is treated like an
  // unsigned file.
  if (count_field + 4 > optional + optional_size || read_le(file, count_field, 4) <= kSecurityDirectoryIndex ||
      entry + 8 > optional + optional_size)
    return std::nullopt;

  // CheckSum is at offset 64 in both the PE32 and the PE32+ optional header.
  CertificateTable table{entry, optional + 64, read_le(file, entry, 4), read_le(file, entry + 4, 4), 0};
  // Offset and size both zero mean no signature; the empty table is placed at the file's end,
  // where signing would append one.
  if (table.offset == 0 && table.size == 0) {
    if (!empty_when_unsigned) return std::nullopt;
    table.offset = file_size;
    return table;
  }
  const std::string where = directory_text(table);
  if (table.end() > file_size)
    return fail(where + " reaches past the end of the file (" + std::to_string(file_size) +
                " bytes): the signed file is truncated or damaged");
  // The table may not overlap the headers and must hold at least one certificate header.
  if (table.offset < optional + optional_size || table.size < kCertificateHeaderSize)
    return fail(where + " cannot hold a certificate table");
  return table;
}

// `table_bytes` are the table's own bytes (file offset table.offset onwards).
Result<CertificateTable> walk_table(CertificateTable table, std::string_view table_bytes) {
  auto last = last_certificate_in(table_bytes, table.offset, table.end());
  if (!last) return fail(directory_text(table) + " is damaged: " + last.error().message());
  table.last_certificate = *last;
  return table;
}

Result<std::optional<CertificateTable>> read_certificate_table(std::string_view file) {
  auto table = locate_table(file, file.size());
  if (!table || !*table) return table;
  auto walked = walk_table(**table, file.substr((*table)->offset, (*table)->size));
  if (!walked) return fail(std::move(walked.error()));
  return *walked;
}

}  // namespace

Result<std::optional<CertificateTable>> find_certificate_table(std::string_view file) {
  auto table = read_certificate_table(file);
  if (!table) return fail("the Authenticode signature cannot be read: " + table.error().message());
  return table;
}

Result<std::optional<CertificateTable>> locate_certificate_table(std::string_view head, uint64_t file_size) {
  auto table = locate_table(head, file_size);
  if (!table) return fail("the Authenticode signature cannot be read: " + table.error().message());
  return table;
}

Result<std::optional<CertificateTable>> authenticode_layout(std::string_view file) {
  auto table = locate_table(file, file.size(), true);
  if (!table) return fail("the Authenticode signature cannot be read: " + table.error().message());
  // An empty table needs no walk; a real one is read again through find_certificate_table, which
  // walks it.
  if (!*table || (*table)->size == 0) return table;
  return find_certificate_table(file);
}

Result<CertificateTable> walk_certificate_table(const CertificateTable& located, std::string_view table_bytes) {
  // The walk indexes `table_bytes` by the directory's size, so a short read is refused first.
  if (table_bytes.size() != located.size)
    return fail("the Authenticode signature cannot be read: the certificate table was not read whole");
  auto walked = walk_table(located, table_bytes);
  if (!walked) return fail("the Authenticode signature cannot be read: " + walked.error().message());
  return walked;
}

// Sums 16-bit little-endian words, folding the carry back in after each word, with the checksum
// field's four bytes counted as zero and an odd last byte paired with zero, then adds the file's
// length: bytes 01 02 03, with the field elsewhere, give 0x0201 + 0x0003 = 0x0204, then 0x0207.
uint32_t pe_checksum(std::string_view file, uint64_t checksum_field) {
  uint64_t sum = 0;
  auto byte = [&](uint64_t i) -> uint64_t {
    if (i >= file.size() || (i >= checksum_field && i < checksum_field + 4)) return 0;
    return static_cast<unsigned char>(file[i]);
  };
  for (uint64_t i = 0; i < file.size(); i += 2) {
    sum += byte(i) | (byte(i + 1) << 8);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + file.size());
}

std::string grow_certificate_table(std::string file, const CertificateTable& table, std::string_view tail) {
  // The unmodified `file` is kept so that resized can tell whether its checksum was correct.
  std::string grown = file;
  grown += tail;
  return resized(std::move(grown), table, file, static_cast<int64_t>(tail.size()));
}

Result<std::string> shrink_certificate_table(std::string file, const CertificateTable& table, uint64_t amount) {
  const uint64_t certificate_length = read_le(file, table.last_certificate, 4);
  // The table must end the file, and the last certificate must keep at least its 8-byte header: a
  // length of 0x40 allows an amount of up to 0x38.
  if (table.end() != file.size() || amount > table.size ||
      certificate_length < amount + kCertificateHeaderSize)
    return fail("the footer does not fit inside the last certificate of the signature (certificate length " +
                std::to_string(certificate_length) + ", footer with padding " + std::to_string(amount) + ")");
  std::string shrunk = file.substr(0, file.size() - amount);
  return resized(std::move(shrunk), table, file, -static_cast<int64_t>(amount));
}

}  // namespace varo
