/*
 * Computes the support banner's text, sizes and layout, the toast's placement, and what each tick
 * should do. The operator's name is sanitised by shown_operator_name before banner_text puts it in
 * the line. Widths and positions are 96-DPI constants scaled with scale_to_dpi.
 */
#include "ui/support_banner_model.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/text.h"

namespace varo {

namespace {

constexpr std::string_view kReplacement = "\uFFFD";
constexpr std::string_view kBullet = "  \u2022  ";

// Characters that would break the one-line text or change how the rest of it reads.
bool disguising(uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;            // C0, DEL, C1
  if (c == 0x200E || c == 0x200F || c == 0x061C) return true;        // direction marks
  if (c >= 0x2028 && c <= 0x202E) return true;                       // separators, embeddings, overrides
  if (c >= 0x2066 && c <= 0x2069) return true;                       // isolates
  return false;
}

}  // namespace

// Counts code points, not bytes; only when a character remains after kMaxShownOperatorChars does
// an ellipsis replace the rest.
std::string shown_operator_name(std::string_view name) {
  const std::string valid = decode_output(name);
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < valid.size();) {
    const CodePoint cp = code_point_at(valid, i);
    std::string_view seq(valid.data() + i, cp.length);
    i += cp.length;
    if (chars == kMaxShownOperatorChars) {
      out += "\u2026";
      break;
    }
    // Control, direction and separator characters become U+FFFD so a name cannot split the line or
    // reorder the banner text.
    out += disguising(cp.value) ? kReplacement : seq;
    ++chars;
  }
  return out;
}

std::string banner_text(std::string_view status, const std::optional<std::string>& operator_name) {
  std::string text(status);
  text += kBullet;
  if (!operator_name) return text + "Waiting on Operator\u2026";
  return text + "Operator connected : \"" + shown_operator_name(*operator_name) + "\"";
}

int banner_client_width(int text_width, unsigned dpi) {
  // Computed wide: a pathological measurement must not overflow before it is clamped.
  int64_t width = static_cast<int64_t>(text_width) + scale_to_dpi(banner::kChromeWidth, dpi);
  // The bounds are 96-DPI constants scaled too, so the clamp follows the monitor.
  return static_cast<int>(std::clamp<int64_t>(width, scale_to_dpi(banner::kMinClientWidth, dpi),
                                              scale_to_dpi(banner::kMaxClientWidth, dpi)));
}

int banner_client_height(unsigned dpi) { return scale_to_dpi(banner::kClientHeight, dpi); }

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  int64_t seconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  char buf[48];
  // Example: 3725 seconds prints as 01:02:05; hours keep counting past 99, and negative durations
  // show 00:00:00.
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds % 3600 / 60), static_cast<long long>(seconds % 60));
  return buf;
}

BannerLayout layout_banner_children(int client_width, int client_height, unsigned dpi) {
  auto s = [dpi](int v) { return scale_to_dpi(v, dpi); };
  // Inputs below the minimum width and height are raised to them, so the layout never works from a
  // smaller area than the design's minimum.
  const int w = std::max(client_width, s(banner::kMinClientWidth));
  const int h = std::max(client_height, s(banner::kClientHeight));
  const int y = (h - s(16)) / 2;
  return BannerLayout{{s(12), y, s(16), s(16)}, {s(36), y, w - s(132), s(16)}, {w - s(88), y, s(76), s(16)}};
}

ToastLayout toast_layout(int text_width, unsigned dpi, int work_width) {
  auto s = [dpi](int v) { return scale_to_dpi(v, dpi); };
  const int width = std::min(text_width + s(36), std::max(work_width, 0));
  // Centred on the work width; a text wider than the work area is cut to it, and x becomes 0.
  const int x = (work_width - width) / 2;
  return ToastLayout{{x, 0, width, s(32)}, {s(16), s(8), text_width + s(4), s(16)}};
}

TickDecision decide_tick(const std::optional<std::string>& support_mode, const std::optional<std::string>& shown,
                         const std::optional<std::string>& read) {
  // Persistent mode sets the first flag and never the second; otherwise only the second is set,
  // when the shown name differs from the one read.
  if (support_mode == "persistent") return TickDecision{true, false};
  return TickDecision{false, shown != read};
}

}  // namespace varo
