// The loop every writer to a file or pipe needs: a system write may take fewer bytes than it
// was given, and one that takes none without reporting an error would otherwise spin forever.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace varo {

// Hands `bytes` to `write_some` in pieces of at most `max_piece` bytes until all are taken.
// `write_some` gives the number of bytes the system took (at most the piece) or its error; a
// write that takes nothing ends the loop with `nothing_written` as the error.
Status write_whole(std::string_view bytes, size_t max_piece,
                   const std::function<Result<size_t>(std::string_view piece)>& write_some,
                   std::string_view nothing_written);

}  // namespace varo
