#include "core/redact.h"

namespace varo {

std::string withhold(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  for (size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, start)) {
    out.append(text, start, at - start);
    out += kEnrollmentKeyPlaceholder;
    start = at + secret.size();
  }
  out.append(text, start);
  return out;
}

}  // namespace varo
