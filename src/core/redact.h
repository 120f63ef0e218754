// Secrets that must not leave the program in anything it shows or logs. The enrollment key is
// passed to the agent on its command line; whatever the agent then echoes (its output, its
// log) would otherwise be copied into the console, the window, the result line that management
// tools capture, and the installer log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varo {

inline constexpr std::string_view kEnrollmentKeyPlaceholder = "[enrollment key]";
// Keys shorter than this are withheld only where they stand alone.
inline constexpr size_t kShortKeyBytes = 8;

// `text` with every occurrence of `secret` replaced by the enrollment key's placeholder, left to
// right: its exact bytes, and the forms it takes inside a URL or a form body (percent-encoded,
// either case of hex digits) and inside a JSON string (escaped, with or without \u escapes
// beyond ASCII), since the agent may echo the key in any of them. An empty secret changes nothing.
// A secret shorter than kShortKeyBytes is replaced only where neither neighbour is an ASCII
// letter, a digit, "-" or "_".
std::string withhold(std::string_view text, std::string_view secret);
// Every distinct form `withhold` replaces, longest first; none for an empty secret.
std::vector<std::string> withheld_forms(std::string_view secret);

}  // namespace varo
