// Fuzzes the support-mode probe of agent.toml: any file must give the top-level `support_mode`
// string or nothing, and a probe that was read must read the same when written again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "install/agent/enrollment.h"

namespace {

// A TOML basic string, escaped as any conforming writer may do it.
std::string basic_string(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto mode = varo::parse_support_mode_probe(text);
  if (!mode) return 0;

  // Only UTF-8 files are read, so the probe is UTF-8 too.
  if (!varo::is_utf8(*mode)) std::abort();
  // The agent writes the key its own way; the probe must not depend on the quoting.
  std::string written = "agent_version = \"1\"\nsupport_mode = " + basic_string(*mode) + "\n";
  if (varo::parse_support_mode_probe(written) != mode) std::abort();
  // A literal string where TOML allows one. (toml++'s own writer is not used: it drops a leading
  // newline of a multi-line literal and writes four quotes in a row into one.)
  auto literal_allows = [](char c) { return c != '\'' && c != '\x7f' && (c < 0 || c >= 0x20 || c == '\t'); };
  if (std::all_of(mode->begin(), mode->end(), literal_allows)) {
    std::string literal = "support_mode = '" + *mode + "'\n";
    if (varo::parse_support_mode_probe(literal) != mode) std::abort();
  }
  // A key of the same name inside a table is a different key.
  if (varo::parse_support_mode_probe("[agent]\n" + written).has_value()) std::abort();
  return 0;
}
