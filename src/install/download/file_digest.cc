/*
 * Hashes a file piece by piece, at most kFileHashPiece bytes per read, so memory stays bounded
 * whatever the file's size.
 */
#include "install/download/file_digest.h"

#include <algorithm>

namespace varo {

Status hash_file_range(ReadableFile& file, uint64_t from, uint64_t to, Sha256& hash) {
  for (uint64_t offset = from; offset < to;) {
    // Each piece is capped by what remains: hashing bytes 0 to 614400 reads 262144, then 262144,
    // then 90112.
    const size_t length = static_cast<size_t>(std::min<uint64_t>(to - offset, kFileHashPiece));
    auto piece = file.read_at(static_cast<int64_t>(offset), length);
    if (!piece) return fail(std::move(piece.error()));
    hash.update(*piece);
    offset += length;
  }
  return {};
}

Result<std::string> file_sha256(System& sys, std::string_view path) {
  auto file = sys.files.open_read(path);
  if (!file) return fail(std::move(file.error()));
  auto size = (*file)->size();
  if (!size) return fail(std::move(size.error()));
  Sha256 hash;
  if (auto hashed = hash_file_range(**file, 0, *size, hash); !hashed) return fail(std::move(hashed.error()));
  return hash.finish_hex();
}

}  // namespace varo
