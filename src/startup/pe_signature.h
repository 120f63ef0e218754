// The Authenticode signature of a PE file, as far as the payload footer needs it: where the
// certificate table lies (the security directory holds a file offset and a size, not an RVA) and how to grow
// or shrink its last WIN_CERTIFICATE without touching a byte the signature's digest covers.
// The digest skips the PE checksum, the security directory entry and the table itself, so bytes
// added at the end of the table leave the signature valid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace varo {

struct CertificateTable {
  uint64_t directory_entry;   // file offset of the security directory entry (offset, size)
  uint64_t checksum_field;    // file offset of the optional header's CheckSum
  uint64_t offset;            // the table's file offset
  uint64_t size;              // the table's size in bytes
  uint64_t last_certificate;  // file offset of the last WIN_CERTIFICATE (the one that grows)

  uint64_t end() const { return offset + size; }
};

// nullopt: not a PE file, or a PE file without a signature. An error ("the Authenticode signature
// cannot be read: ...") when the headers or the security directory cannot be right (truncated,
// pointing outside the file, a certificate entry that overruns the table): there is no telling
// which bytes are signed.
Result<std::optional<CertificateTable>> find_certificate_table(std::string_view file);

// The same for a file too large to hold whole, in two steps: the table as its headers place it
// (`head` is the start of the file, at least its headers; last_certificate is not known yet), then
// the walk of the table's own `table_bytes` (located.size bytes read at located.offset).
Result<std::optional<CertificateTable>> locate_certificate_table(std::string_view head, uint64_t file_size);
Result<CertificateTable> walk_certificate_table(const CertificateTable& located, std::string_view table_bytes);

// What an Authenticode digest of `file` leaves out: its checksum field, its security directory
// entry and its certificate table; a file without a signature has an empty table at its end,
// where signing puts one, so the digest of a build equals that of its signed copies. nullopt:
// not a PE file, or one whose data directories stop before the security directory.
Result<std::optional<CertificateTable>> authenticode_layout(std::string_view file);

// The PE checksum of `file` (the CheckSum field at `checksum_field` counted as zero).
uint32_t pe_checksum(std::string_view file, uint64_t checksum_field);

// Adds `tail` to the end of the table, which must end the file, growing the security directory
// size and the last WIN_CERTIFICATE's dwLength by its length (a multiple of 8, so the table
// keeps its alignment).
std::string grow_certificate_table(std::string file, const CertificateTable& table, std::string_view tail);
// Takes the last `amount` bytes off a table that ends the file, shrinking both lengths again.
// An error when that would cut into the certificate itself.
Result<std::string> shrink_certificate_table(std::string file, const CertificateTable& table, uint64_t amount);

}  // namespace varo
