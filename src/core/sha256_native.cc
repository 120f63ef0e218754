// SHA-256 for the native build, from the system's OpenSSL; the Windows build uses BCrypt.
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "core/sha256.h"

namespace varo {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Allocation or provider failures are not recoverable here: an empty digest never matches a
  // published one, so a broken hash can only refuse a build, never accept one.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
    return {};
  return sha256_digest_hex(digest, length);
}

}  // namespace varo
