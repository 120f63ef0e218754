/*
 * Scales 96-DPI lengths and font heights to a monitor's DPI with integer rounding.
 */
#include "ui/dpi.h"

#include <cstdint>

namespace varo {

int scale_to_dpi(int value, unsigned dpi) {
  const int64_t product = static_cast<int64_t>(value) * dpi;
  const int64_t half = kBaseDpi / 2;
  // Negative font heights take the mirrored path: -13 at 144 DPI gives -20.
  return static_cast<int>(product >= 0 ? (product + half) / kBaseDpi : -((-product + half) / kBaseDpi));
}

FontSpec font_for_dpi(const FontSpec& spec, unsigned dpi) {
  return FontSpec{spec.face, scale_to_dpi(spec.height, dpi), spec.weight};
}

}  // namespace varo
