// SHA-256 (FIPS 180-4): BCrypt on Windows, the system's crypto library on the native build.
#pragma once

#include <string>
#include <string_view>

namespace varo {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace varo
