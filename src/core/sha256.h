// SHA-256 (FIPS 180-4): BCrypt on Windows, the system's crypto library on the native build.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varo {

// 64 lower-case hexadecimal digits. Empty only when the platform's hash itself failed, which
// matches no published digest.
std::string sha256_hex(std::string_view bytes);

// The digest bytes as lower-case hexadecimal (shared by both back ends).
std::string sha256_digest_hex(const unsigned char* digest, size_t length);

}  // namespace varo
