// Fuzzes the reader of the server's version.json: any body must give the "sha256" text or
// nothing, and what it gives must survive being published again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "install/download/download.h"
#include "install/download/portal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto sha = varo::parse_published_build(body).sha256;
  // A version is only ever a plain label: it goes into a registry file and Installed apps.
  if (auto version = varo::parse_published_build(body).version) {
    if (version->empty() || version->size() > 64) std::abort();
    for (char c : *version)
      if (c < 0x20 || c > 0x7e) std::abort();
  }
  if (!sha) return 0;

  // Whitespace may follow the one JSON value without changing what it says.
  if (varo::parse_published_build(std::string(body) + " \r\n\t").sha256 != sha) std::abort();
  // The text came out of a JSON string, so it is valid UTF-8 and a server that publishes it
  // again (escaped its own way) publishes the same digest.
  nlohmann::json doc = {{"other", 1}, {"sha256", *sha}};
  if (varo::parse_published_build(doc.dump()).sha256 != sha) std::abort();
  if (varo::parse_published_build(doc.dump(2, ' ', /*ensure_ascii=*/true)).sha256 != sha) std::abort();
  return 0;
}
