// Fuzzes the version order and the UTC times of the portal's signed metadata: the order must be
// antisymmetric and reflexive on whatever it accepts, and a time it reads must come back the
// same after being written out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/version_order.h"
#include "startup/build_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  std::string_view a = input.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  auto forward = varo::compare_versions(a, b);
  auto backward = varo::compare_versions(b, a);
  if (forward.has_value() != backward.has_value()) std::abort();
  if (forward && (*forward < 0) != (*backward > 0)) std::abort();
  if (forward && (*forward == 0) != (*backward == 0)) std::abort();
  if (varo::is_ordered_version(a) && varo::compare_versions(a, a) != std::strong_ordering::equal) std::abort();

  if (auto seconds = varo::parse_utc_timestamp(a)) {
    auto again = varo::parse_utc_timestamp(varo::format_utc_timestamp(*seconds));
    if (!again || *again != *seconds) std::abort();
  }
  return 0;
}
