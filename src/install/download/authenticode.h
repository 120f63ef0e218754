// What an Authenticode signature says about a PE file, read by the installer itself: where the
// PKCS#7 message lies in the certificate table, which digest of the file it signs, and that
// digest computed over the file as it is. The signature over the message is the system's to
// check (CodeSigning); the rest is plain arithmetic over bytes, the same on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/ports.h"
#include "startup/pe_signature.h"

namespace varo {

struct SignedPe {
  CertificateTable table;
  // The first certificate's PKCS#7 SignedData, cut to the length its DER encoding gives (the
  // certificate's padding may hold more: a stamped installer's footer lies there).
  std::string pkcs7;
};

// nullopt: the file is not a PE file with a certificate table. An error when the file cannot be
// read, or its table or first certificate is damaged or not a PKCS#7 signature. Only the
// headers and the table are read, whatever the file's size.
Result<std::optional<SignedPe>> read_signed_pe(ReadableFile& file);

// The digest an Authenticode signature signs and what vouches for it.
struct AuthenticodeContent {
  std::string file_digest_algorithm;  // DER content of the OID
  std::string file_digest;            // lower-case hex
  std::string signer_digest_algorithm;
  std::string message_digest;         // the signer's messageDigest attribute, lower-case hex
  std::string signed_content;         // the SpcIndirectDataContent's content octets
};
// An error naming what is missing or malformed.
Result<AuthenticodeContent> parse_authenticode(std::string_view pkcs7);

// DER content of the OID 2.16.840.1.101.3.4.2.1.
inline constexpr std::string_view kSha256Oid{"\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9};

// SHA-256 over every byte of the file but the checksum field, the security directory entry and
// the certificate table, read piece by piece: the digest Authenticode signs. Lower-case hex.
Result<std::string> authenticode_sha256(ReadableFile& file, uint64_t file_size, const CertificateTable& table);

}  // namespace varo
