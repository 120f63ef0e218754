// SHA-256 through the Windows CNG provider (BCrypt), the one the platform certifies.
#include <algorithm>

#include "core/sha256.h"
#include "platform/win/scoped_handle.h"

namespace varo {

std::string sha256_hex(std::string_view bytes) {
  win::ScopedBCryptAlgorithm alg;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(alg.receive(), BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    return {};
  win::ScopedBCryptHash hash;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg.get(), hash.receive(), nullptr, 0, nullptr, 0, 0))) return {};
  size_t done = 0;
  do {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(bytes.size() - done, 1u << 30));
    // BCryptHashData takes a non-const pointer but does not write through it.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + done));
    if (!BCRYPT_SUCCESS(BCryptHashData(hash.get(), data, chunk, 0))) return {};
    done += chunk;
  } while (done < bytes.size());
  unsigned char digest[32];
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest, sizeof digest, 0))) return {};
  return sha256_digest_hex(digest, sizeof digest);
}

}  // namespace varo
