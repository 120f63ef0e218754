#include "install/download/authenticode.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/der.h"
#include "core/le_bytes.h"
#include "core/sha256.h"
#include "core/text.h"
#include "install/download/file_digest.h"

namespace varo {

namespace {

// Headers lie in the first page or so; this much covers any real one.
constexpr uint64_t kHeadSize = 64 * 1024;
// An Authenticode signature is a few kilobytes, nested signatures and timestamps included.
constexpr uint64_t kMaximumTableSize = 1024 * 1024;
constexpr uint16_t kRevision2 = 0x0200;
constexpr uint16_t kPkcsSignedData = 0x0002;

constexpr std::string_view kSignedDataOid{"\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9};
constexpr std::string_view kIndirectDataOid{"\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x04", 10};
constexpr std::string_view kMessageDigestOid{"\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04", 9};

// The children of `item` when it has the tag and at least `minimum` of them.
std::optional<std::vector<DerItem>> children(const std::optional<DerItem>& item, uint8_t tag, size_t minimum) {
  if (!item || item->tag != tag) return std::nullopt;
  auto items = der_items(item->content);
  if (!items || items->size() < minimum) return std::nullopt;
  return items;
}

// AlgorithmIdentifier: SEQUENCE { OID, parameters OPTIONAL }
std::optional<std::string> algorithm(const DerItem& item) {
  auto parts = children(item, kDerSequence, 1);
  if (!parts || (*parts)[0].tag != kDerOid) return std::nullopt;
  return std::string((*parts)[0].content);
}

// SpcIndirectDataContent: SEQUENCE { data, DigestInfo SEQUENCE { AlgorithmIdentifier, OCTET STRING } }
Status read_indirect_data(const DerItem& content, AuthenticodeContent& out) {
  auto parts = children(content, kDerSequence, 2);
  auto digest_info = parts ? children((*parts)[1], kDerSequence, 2) : std::nullopt;
  auto oid = digest_info ? algorithm((*digest_info)[0]) : std::nullopt;
  if (!oid || (*digest_info)[1].tag != kDerOctetString) return fail("its signed file digest is malformed");
  out.file_digest_algorithm = *oid;
  out.file_digest = bytes_hex_lower((*digest_info)[1].content);
  out.signed_content = std::string(content.content);
  return {};
}

// SignerInfo: SEQUENCE { version, issuerAndSerialNumber, digestAlgorithm, [0] authenticatedAttributes, ... }
Status read_signer(const DerItem& signer, AuthenticodeContent& out) {
  auto parts = children(signer, kDerSequence, 5);
  auto digest = parts ? algorithm((*parts)[2]) : std::nullopt;
  if (!digest || (*parts)[3].tag != kDerContext0) return fail("its signer information has no signed attributes");
  out.signer_digest_algorithm = *digest;
  auto attributes = der_items((*parts)[3].content);
  if (!attributes) return fail("its signed attributes are malformed");
  std::optional<std::string> found;
  for (const DerItem& attribute : *attributes) {
    auto pair = children(attribute, kDerSequence, 2);
    if (!pair || (*pair)[0].tag != kDerOid || (*pair)[0].content != kMessageDigestOid) continue;
    auto values = children((*pair)[1], kDerSet, 1);
    if (found || !values || values->size() != 1 || (*values)[0].tag != kDerOctetString)
      return fail("its messageDigest attribute is malformed");
    found = bytes_hex_lower((*values)[0].content);
  }
  if (!found) return fail("its signed attributes hold no messageDigest");
  out.message_digest = *found;
  return {};
}

// ContentInfo { signedData, [0] SignedData { version, digestAlgorithms, contentInfo,
//                                           [0] certificates, ..., signerInfos } }
Status read_pkcs7(std::string_view pkcs7, AuthenticodeContent& out) {
  auto outer = children(der_item(pkcs7), kDerSequence, 2);
  if (!outer || (*outer)[0].tag != kDerOid || (*outer)[0].content != kSignedDataOid)
    return fail("it is not a PKCS#7 SignedData message");
  auto wrapped = children((*outer)[1], kDerContext0, 1);
  auto signed_data = wrapped ? children((*wrapped)[0], kDerSequence, 4) : std::nullopt;
  if (!signed_data) return fail("its SignedData is malformed");
  auto content_info = children((*signed_data)[2], kDerSequence, 2);
  if (!content_info || (*content_info)[0].tag != kDerOid || (*content_info)[0].content != kIndirectDataOid)
    return fail("it does not sign a file digest (no SpcIndirectDataContent)");
  auto content = children((*content_info)[1], kDerContext0, 1);
  if (!content || content->size() != 1) return fail("its signed content is malformed");
  if (auto read = read_indirect_data((*content)[0], out); !read) return read;
  auto signers = children(signed_data->back(), kDerSet, 1);
  if (!signers || signers->size() != 1) return fail("it does not have exactly one signer");
  return read_signer((*signers)[0], out);
}

}  // namespace

Result<std::optional<SignedPe>> read_signed_pe(ReadableFile& file) {
  auto size = file.size();
  if (!size) return fail(std::move(size.error()));
  auto head = file.read_at(0, static_cast<size_t>(std::min(*size, kHeadSize)));
  if (!head) return fail(std::move(head.error()));
  auto located = locate_certificate_table(*head, *size);
  if (!located) return fail(std::move(located.error()));
  if (!*located) return std::nullopt;
  if ((*located)->size > kMaximumTableSize)
    return fail("the Authenticode signature cannot be read: its certificate table is " +
                std::to_string((*located)->size) + " bytes, more than any signature needs");
  auto bytes = file.read_at(static_cast<int64_t>((*located)->offset), static_cast<size_t>((*located)->size));
  if (!bytes) return fail(std::move(bytes.error()));
  auto table = walk_certificate_table(**located, *bytes);
  if (!table) return fail(std::move(table.error()));

  const uint64_t length = read_le(*bytes, 0, 4);
  if (read_le(*bytes, 4, 2) != kRevision2 || read_le(*bytes, 6, 2) != kPkcsSignedData)
    return fail("the Authenticode signature cannot be read: its first certificate is not a PKCS#7 signature");
  auto message = der_item(std::string_view(*bytes).substr(8, length - 8));
  if (!message) return fail("the Authenticode signature cannot be read: its PKCS#7 message is not one DER item");
  return SignedPe{*table, std::string(message->encoded)};
}

Result<AuthenticodeContent> parse_authenticode(std::string_view pkcs7) {
  AuthenticodeContent out;
  if (auto read = read_pkcs7(pkcs7, out); !read)
    return fail("the Authenticode signature cannot be read: " + read.error().message());
  return out;
}

Result<std::string> authenticode_sha256(ReadableFile& file, uint64_t file_size, const CertificateTable& table) {
  // The three skipped ranges in file order: checksum, directory entry, table.
  const std::array<std::pair<uint64_t, uint64_t>, 3> skipped{{
      {table.checksum_field, table.checksum_field + 4},
      {table.directory_entry, table.directory_entry + 8},
      {table.offset, table.end()},
  }};
  Sha256 hash;
  uint64_t pos = 0;
  for (const auto& [from, to] : skipped) {
    if (auto hashed = hash_file_range(file, pos, from, hash); !hashed) return fail(std::move(hashed.error()));
    pos = std::max(pos, to);
  }
  if (auto hashed = hash_file_range(file, pos, file_size, hash); !hashed) return fail(std::move(hashed.error()));
  std::string digest = hash.finish_hex();
  if (digest.empty()) return fail("the file's SHA-256 could not be computed");
  return digest;
}

}  // namespace varo
