// Lengths of the windows are written in 96-DPI units (what Windows calls 100 %) and scaled to the
// DPI of the monitor a window is on: a program that declares itself per-monitor DPI aware is
// not scaled by Windows, so without this it would come out at two thirds of its size at 150 %.
#pragma once

#include "ui/palette.h"

namespace varo {

inline constexpr unsigned kBaseDpi = 96;

// `value` (96-DPI units) at `dpi`, rounded half away from zero as MulDiv rounds.
int scale_to_dpi(int value, unsigned dpi);

// The same font for a monitor of `dpi`: its character height scaled.
FontSpec font_for_dpi(const FontSpec& spec, unsigned dpi);

struct Size {
  int width, height;
  friend bool operator==(const Size&, const Size&) = default;
};

struct ControlRect {
  int x, y, width, height;
  friend bool operator==(const ControlRect&, const ControlRect&) = default;
};

}  // namespace varo
