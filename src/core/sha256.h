// SHA-256 (FIPS 180-4): BCrypt on Windows, the system's crypto library on the native build. The
// two back ends (src/platform/sha256) are a library of their own that needs nothing of the rest,
// so the portable code links to the hash without the Win32 layer linking back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace varo {

// A digest fed piece by piece, so that a download is hashed as it arrives and never has to be
// held whole. A failure of the platform's hash is remembered and makes the result empty.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The 32 digest bytes of everything fed so far; the hash is spent afterwards. Empty only when
  // the platform's hash itself failed.
  std::string finish();
  // 64 lower-case hexadecimal digits of everything fed so far; the hash is spent afterwards.
  // Empty only when the platform's hash itself failed, which matches no published digest.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 64 lower-case hexadecimal digits. Empty only when the platform's hash itself failed, which
// matches no published digest.
std::string sha256_hex(std::string_view bytes);

}  // namespace varo
