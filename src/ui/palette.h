// The one dark look shared by the installer window, the support banner and the toast.
#pragma once

#include <cstdint>
#include <string_view>

namespace varo {

struct Rgb {
  uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

namespace palette {
inline constexpr Rgb kBackground{0x05, 0x07, 0x0D};
inline constexpr Rgb kTerminal{0x0D, 0x11, 0x20};
inline constexpr Rgb kMuted{0x3C, 0x4A, 0x6E};
inline constexpr Rgb kAccent{0x2D, 0xE2, 0xFF};
inline constexpr Rgb kAccentHover{0x3F, 0xF4, 0xFF};
inline constexpr Rgb kAccentPressed{0x11, 0xC6, 0xE3};
inline constexpr Rgb kText{0xD9, 0xE7, 0xF5};
inline constexpr Rgb kSecondary{0x9D, 0xB0, 0xCF};
inline constexpr Rgb kDotOn{0x50, 0xFA, 0x7B};
inline constexpr Rgb kDotOff{0x00, 0xA0, 0x21};
inline constexpr Rgb kBannerDotOff{0x00, 0x88, 0xA5};
}  // namespace palette

// What CreateFontIndirectW is given: everything else in the LOGFONT stays zero, apart from
// CLEARTYPE_QUALITY.
struct FontSpec {
  std::string_view face;
  int height;  // negative: character height in pixels
  int weight;
};

namespace fonts {
inline constexpr FontSpec kInterface{"Segoe UI", -13, 400};
inline constexpr FontSpec kWordmark{"Arial Black", -26, 700};
inline constexpr FontSpec kSmallMonospace{"Consolas", -12, 400};
inline constexpr FontSpec kMonospace{"Consolas", -13, 400};
inline constexpr FontSpec kBannerDot{"Consolas", -13, 700};
}  // namespace fonts

}  // namespace varo
