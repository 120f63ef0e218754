// The order of agent versions: what "older" means when a build may only replace one that is not
// newer. The portal's "version" and the four numbers of a build's version resource are ordered
// by the same rule, so that the two can never disagree on which build is older.
//
// A version is one or more numeric parts separated by dots ("1.4.10", "2"), optionally followed
// by "-" and a pre-release suffix of dot-separated identifiers made of ASCII letters, digits and
// "-" ("1.5.0-rc.2"). Numeric parts compare as numbers (1.10 is newer than 1.9; leading zeros
// do not count), a missing part counts as 0 (1.4 equals 1.4.0.0), and a pre-release is older
// than its release (1.5.0-rc.2 < 1.5.0). Two suffixes compare identifier by identifier: numbers
// as numbers, a number below any word, words in ASCII order, and a suffix that is a prefix of
// the other is the older one. Nothing else (white space, "v1.2", build metadata after "+") can
// be ordered.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varo {

// Whether `text` is a version the order above can place.
bool is_ordered_version(std::string_view text);
// nullopt when either text cannot be ordered.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);
// A version resource's FileVersion (dwFileVersionMS, dwFileVersionLS) as "a.b.c.d".
std::string file_version_text(uint32_t most_significant, uint32_t least_significant);

}  // namespace varo
