// The SHA-256 of what is on disk, read a piece at a time: a build is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sha256.h"
#include "platform/ports.h"

namespace varo {

// The most read and hashed at once.
inline constexpr size_t kFileHashPiece = 256 * 1024;

// Feeds bytes [from, to) of an open file to `hash`.
Status hash_file_range(ReadableFile& file, uint64_t from, uint64_t to, Sha256& hash);
// The SHA-256 of a file, as 64 lower-case hexadecimal digits.
Result<std::string> file_sha256(System& sys, std::string_view path);

}  // namespace varo
