// Small synthetic PE files, unsigned or signed the way signing tools leave them: headers, a body,
// then the security directory's certificate table (WIN_CERTIFICATE entries, 8-byte aligned) as
// the file's end. Enough for the code that keeps a signature intact around the payload footer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace varo::pe_test {

struct SignedPe {
  bool pe32_plus = true;
  std::vector<uint32_t> certificate_lengths = {1237};  // dwLength of each entry, header included
  bool with_checksum = true;
};

uint32_t get32(std::string_view b, size_t at);
void put32(std::string& b, size_t at, uint32_t v);
void put16(std::string& b, size_t at, uint16_t v);

constexpr size_t kPeHeader = 0x80, kOptional = kPeHeader + 24, kBodyEnd = 0x1400;
constexpr size_t kChecksumField = kOptional + 64;
inline size_t security_entry(bool pe32_plus) { return kOptional + (pe32_plus ? 112 : 96) + 4 * 8; }

// Reference checksum, independent of the product's: 16-bit one's-complement-style sum plus length.
uint32_t reference_checksum(std::string b);

std::string unsigned_pe(bool pe32_plus);
std::string signed_pe(const SignedPe& spec);
// `pe` (from unsigned_pe(true)) with one .rsrc section at kResourceRaw holding a resource tree
// type -> name -> language -> data; the data a VS_VERSIONINFO whose fixed part carries
// `file_version` (dwFileVersionMS, dwFileVersionLS), or none. `type` 16 is RT_VERSION.
constexpr size_t kResourceRaw = 0x200;
constexpr uint32_t kResourceRva = 0x1000;
std::string with_version_resource(std::string pe, std::optional<std::pair<uint32_t, uint32_t>> file_version,
                                  uint32_t type = 16);
// File offset of the last WIN_CERTIFICATE in the table.
size_t last_certificate(const std::string& b, bool pe32_plus);

}  // namespace varo::pe_test
