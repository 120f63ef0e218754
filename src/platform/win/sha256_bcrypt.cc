// SHA-256 through the Windows CNG provider (BCrypt), the one the platform certifies.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <memory>

#include "core/sha256.h"

namespace varo {

namespace {

struct AlgorithmCloser {
  void operator()(BCRYPT_ALG_HANDLE h) const { BCryptCloseAlgorithmProvider(h, 0); }
};
struct HashCloser {
  void operator()(BCRYPT_HASH_HANDLE h) const { BCryptDestroyHash(h); }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  BCRYPT_ALG_HANDLE alg_raw = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg_raw, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    return {};
  std::unique_ptr<void, AlgorithmCloser> alg(alg_raw);
  BCRYPT_HASH_HANDLE hash_raw = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg_raw, &hash_raw, nullptr, 0, nullptr, 0, 0))) return {};
  std::unique_ptr<void, HashCloser> hash(hash_raw);
  size_t done = 0;
  do {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(bytes.size() - done, 1u << 30));
    // BCryptHashData takes a non-const pointer but does not write through it.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + done));
    if (!BCRYPT_SUCCESS(BCryptHashData(hash_raw, data, chunk, 0))) return {};
    done += chunk;
  } while (done < bytes.size());
  unsigned char digest[32];
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash_raw, digest, sizeof digest, 0))) return {};
  return sha256_digest_hex(digest, sizeof digest);
}

}  // namespace varo
