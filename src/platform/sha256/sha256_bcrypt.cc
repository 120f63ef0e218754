// SHA-256 through the Windows CNG provider (BCrypt), the one the platform certifies.
#include <algorithm>

#include "core/sha256.h"
#include "platform/win/scoped_crypto.h"

namespace varo {

// A failure at any step is kept: an empty digest never matches a published one, so a broken
// hash can only refuse a build, never accept one.
struct Sha256::State {
  win::ScopedBCryptAlgorithm alg;
  win::ScopedBCryptHash hash;
  bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(s.alg.receive(), BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
         BCRYPT_SUCCESS(BCryptCreateHash(s.alg.get(), s.hash.receive(), nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  size_t done = 0;
  while (state_->ok && done < bytes.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(bytes.size() - done, 1u << 30));
    // BCryptHashData takes a non-const pointer but does not write through it.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + done));
    state_->ok = BCRYPT_SUCCESS(BCryptHashData(state_->hash.get(), data, chunk, 0));
    done += chunk;
  }
}

std::string Sha256::finish() {
  std::string digest(32, '\0');
  bool ok = state_->ok && BCRYPT_SUCCESS(BCryptFinishHash(state_->hash.get(), reinterpret_cast<PUCHAR>(digest.data()),
                                                          static_cast<ULONG>(digest.size()), 0));
  state_->ok = false;
  return ok ? digest : std::string();
}

}  // namespace varo
