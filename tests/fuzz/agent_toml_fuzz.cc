// Fuzzes the support-mode probe of agent.toml: any file must give the top-level `support_mode`
// string or nothing, and a probe that was read must read the same when written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "core/text.h"
#include "install/enrollment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto mode = varo::parse_support_mode_probe(text);
  if (!mode) return 0;

  // Only UTF-8 files are read, so the probe is UTF-8 too.
  if (varo::decode_output(*mode) != *mode) std::abort();
  // The agent writes the key its own way; the probe must not depend on the quoting.
  toml::table table{{"agent_version", "1"}, {"support_mode", *mode}};
  std::ostringstream written;
  written << table;
  if (varo::parse_support_mode_probe(written.str()) != mode) std::abort();
  // A key of the same name inside a table is a different key.
  if (varo::parse_support_mode_probe("[agent]\n" + written.str()).has_value()) std::abort();
  return 0;
}
