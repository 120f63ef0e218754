// Fuzzes the reader of the server's version.json: any body must give the "sha256" text or
// nothing, and what it gives must survive being published again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "install/download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto sha = varo::parse_expected_sha256(body);
  if (!sha) return 0;

  // Whitespace may follow the one JSON value without changing what it says.
  if (varo::parse_expected_sha256(std::string(body) + " \r\n\t") != sha) std::abort();
  // The text came out of a JSON string, so it is valid UTF-8 and a server that publishes it
  // again (escaped its own way) publishes the same digest.
  nlohmann::json doc = {{"other", 1}, {"sha256", *sha}};
  if (varo::parse_expected_sha256(doc.dump()) != sha) std::abort();
  if (varo::parse_expected_sha256(doc.dump(2, ' ', /*ensure_ascii=*/true)) != sha) std::abort();
  return 0;
}
