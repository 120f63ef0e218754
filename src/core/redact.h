// Secrets that must not leave the program in anything it shows or logs. The enrollment key is
// passed to the agent on its command line; whatever the agent then echoes (its output, its
// log) would otherwise be copied into the console, the window, the result line that management
// tools capture, and the installer log.
#pragma once

#include <string>
#include <string_view>

namespace varo {

inline constexpr std::string_view kEnrollmentKeyPlaceholder = "[enrollment key]";

// `text` with every occurrence of `secret` (its exact bytes) replaced by the enrollment key's
// placeholder, left to right. An empty secret changes nothing.
std::string withhold(std::string_view text, std::string_view secret);

}  // namespace varo
