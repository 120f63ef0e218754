// What the support banner shows and how it reacts, apart from Win32: its text per state, its
// width, the running clock, the placement of its three controls and the decisions of its
// once-a-second tick. The Win32 banner (ui/win/support_banner.*) carries them out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ui/dpi.h"

namespace varo {

namespace banner {
inline constexpr int kMinClientWidth = 220;
inline constexpr int kMaxClientWidth = 560;
inline constexpr int kClientHeight = 32;
// Room beside the text for the dot, the clock and the margins.
inline constexpr int kChromeWidth = 136;

inline constexpr std::string_view kInitialStatus = "Connecting to the matrix";
inline constexpr std::string_view kBannerOnlyStatus = "Support agent active";
// While the end of the session is being arranged (a task and tools run meanwhile).
inline constexpr std::string_view kEndingStatus = "Ending the session";
inline constexpr std::string_view kInitialClock = "00:00:00";
inline constexpr std::string_view kDot = "\u25CF";
inline constexpr std::string_view kEndSessionItem = "End support session";
inline constexpr std::string_view kCancelItem = "Cancel";

}  // namespace banner

// The operator's name as the banner may show it. The session file can be written by others than
// the agent, so what reaches the screen is bounded and free of anything that could disguise the
// text: control characters, line and paragraph separators and bidirectional overrides become
// U+FFFD, invalid UTF-8 too, and a name longer than kMaxShownOperatorChars code points is cut
// and ends in U+2026.
inline constexpr size_t kMaxShownOperatorChars = 64;
std::string shown_operator_name(std::string_view name);

// "{status}  •  Waiting on Operator…" or "{status}  •  Operator connected : "{name}"".
std::string banner_text(std::string_view status, const std::optional<std::string>& operator_name);

// The client width that fits a text of `text_width` pixels: the text plus the chrome, kept
// between 220 and 560 (beyond that the text control cuts the text); all three in 96-DPI units
// scaled to `dpi`, as the text is measured in a font made for it.
int banner_client_width(int text_width, unsigned dpi = kBaseDpi);
// The client height, 32 at 96 DPI.
int banner_client_height(unsigned dpi = kBaseDpi);

// "HH:MM:SS" since the banner appeared; hours are not wrapped and may take more digits.
// A clock that reads earlier than the start counts as no time at all.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

struct BannerRect {
  int x, y, width, height;
  friend bool operator==(const BannerRect&, const BannerRect&) = default;
};
struct BannerLayout {
  BannerRect dot, text, clock;
  friend bool operator==(const BannerLayout&, const BannerLayout&) = default;
};
// Where the dot, the text and the clock go in a client area of the given size (a client area
// smaller than the banner's minimum is laid out as the minimum), at `dpi`.
BannerLayout layout_banner_children(int client_width, int client_height, unsigned dpi = kBaseDpi);

// The disconnect toast for a text of `text_width` pixels at `dpi`, centred at the top of a work
// area `work_width` wide (never wider than it).
struct ToastLayout {
  ControlRect window;  // x relative to the work area's left edge, y 0
  ControlRect text;    // in the toast's client area
  friend bool operator==(const ToastLayout&, const ToastLayout&) = default;
};
ToastLayout toast_layout(int text_width, unsigned dpi, int work_width);

struct TickDecision {
  bool quit = false;     // the agent has become persistent: the session is over
  bool refresh = false;  // the operator changed: new text, new width
  friend bool operator==(const TickDecision&, const TickDecision&) = default;
};
// `support_mode` is the agent configuration's probe; `shown` the operator the banner shows,
// `read` the one the session file names now.
TickDecision decide_tick(const std::optional<std::string>& support_mode, const std::optional<std::string>& shown,
                         const std::optional<std::string>& read);

}  // namespace varo
