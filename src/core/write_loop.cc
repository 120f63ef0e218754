#include "core/write_loop.h"

#include <algorithm>

namespace varo {

Status write_whole(std::string_view bytes, size_t max_piece,
                   const std::function<Result<size_t>(std::string_view piece)>& write_some,
                   std::string_view nothing_written) {
  if (max_piece == 0) return fail(std::string(nothing_written));
  size_t done = 0;
  while (done < bytes.size()) {
    std::string_view piece = bytes.substr(done, std::min(bytes.size() - done, max_piece));
    auto taken = write_some(piece);
    if (!taken) return fail(std::move(taken.error()));
    if (*taken == 0) return fail(std::string(nothing_written));
    // A writer that claims more than it was given would step past the end of the buffer.
    done += std::min(*taken, piece.size());
  }
  return {};
}

}  // namespace varo
