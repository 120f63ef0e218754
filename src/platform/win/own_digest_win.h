// The digest of the program's own file, fixed at build time in a read-only section.
#pragma once

#include <cstddef>

namespace varo::win {

// A 16-byte marker that the post-link step finds (once) in the file, then the SHA-256 it writes.
inline constexpr size_t kOwnDigestMarkerSize = 16;
inline constexpr size_t kOwnDigestSize = 32;
inline constexpr size_t kOwnDigestRecordSize = kOwnDigestMarkerSize + kOwnDigestSize;
extern const unsigned char kOwnDigestRecord[kOwnDigestRecordSize];

}  // namespace varo::win
