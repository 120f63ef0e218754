// SHA-256 for the native build, from the system's OpenSSL; the Windows build uses BCrypt.
#include <openssl/evp.h>

#include "core/sha256.h"

namespace varo {

// Allocation or provider failures are not recoverable here: an empty digest never matches a
// published one, so a broken hash can only refuse a build, never accept one.
struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (state_->ok && EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1) state_->ok = false;
}

std::string Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool ok = state_->ok && EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) == 1;
  state_->ok = false;
  return ok ? std::string(reinterpret_cast<const char*>(digest), length) : std::string();
}

}  // namespace varo
