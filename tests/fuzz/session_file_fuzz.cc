// Fuzzes the session file reader and what the banner makes of the name it yields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ui/session_file.h"
#include "ui/support_banner_model.h"

namespace {

bool has_disguising_byte(std::string_view shown) {
  for (unsigned char c : shown)
    if (c < 0x20 || c == 0x7F) return true;
  // C1 controls, bidirectional overrides and isolates, line and paragraph separators.
  for (std::string_view bad : {"\xC2\x80", "\xC2\x85", "\xC2\x9F", "\xE2\x80\xAE", "\xE2\x80\xAA", "\xE2\x81\xA6",
                               "\xE2\x81\xA9", "\xE2\x80\xA8", "\xE2\x80\x8F"})
    if (shown.find(bad) != std::string_view::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = varo::parse_session_info(text);
  if (!info) return 0;
  if (info->operator_name) {
    const std::string& name = *info->operator_name;
    // An accepted name, written back as the agent would, must read the same.
    nlohmann::json j = {{"operator_name", name}};
    auto again = varo::parse_session_info(j.dump());
    if (!again || again->operator_name != name) std::abort();

    std::string shown = varo::shown_operator_name(name);
    if (has_disguising_byte(shown)) std::abort();
    // Bounded whatever the file holds: 64 characters of at most 4 bytes and the ellipsis.
    if (shown.size() > varo::kMaxShownOperatorChars * 4 + 3) std::abort();
    std::string line = varo::banner_text("Connected to mainframe", name);
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) std::abort();
  }
  return 0;
}
