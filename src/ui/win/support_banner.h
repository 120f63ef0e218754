// The support banner: the always-on-top strip at the top centre of the work area that shows the
// session's status, the operator and a running clock, and offers "End support session". It
// belongs to the hidden installer window of the support look, which owns its menu.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/ports.h"
#include "platform/win/scoped_gdi.h"
#include "ui/look.h"

namespace varo::win {

inline constexpr wchar_t kBannerClass[] = L"VaroBannerWindow";

// One per banner; owned by the banner window from WM_NCCREATE to WM_NCDESTROY.
struct BannerState {
  System* sys = nullptr;
  std::string status;
  std::optional<std::string> operator_name;
  std::chrono::nanoseconds started_at{};
  HWND owner = nullptr;  // the installer window: owner of the menu, receiver of its commands
  HWND text_label = nullptr;
  HWND clock_label = nullptr;
  HWND dot = nullptr;
  Look look;  // the dark look, or the system colours under high contrast
  ScopedBrush brush;
  ScopedFont text_font;
  ScopedFont dot_font;
  unsigned dpi = 96;  // what the fonts and sizes are made for
  bool blink = true;
  bool user_placed = false;  // moved or resized by the user: no longer follows its text
};

void register_banner_class(HINSTANCE module);
// The banner, shown without taking the focus, its tick running; null when it cannot be made.
HWND create_banner(System& sys, HINSTANCE module, HWND owner);
// The banner's state while it holds one (null before WM_NCCREATE and after WM_NCDESTROY).
BannerState* banner_state(HWND banner);
// New text; unless the user placed it, new width and the top centre again.
void refresh_banner(HWND banner, BannerState& state);
void layout_banner(HWND banner, const BannerState& state);

}  // namespace varo::win
