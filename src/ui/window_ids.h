// Every control, menu command and timer id of the three windows (installer window, support
// banner, disconnect toast), in one place: the test bed's inspector finds controls by them.
#pragma once

namespace varo {

namespace control_id {
// Installer window.
inline constexpr int kLogView = 1001;
inline constexpr int kStatusLine = 1002;
inline constexpr int kCloseButton = 1003;
inline constexpr int kWordmark = 1004;
inline constexpr int kHeaderLine = 1005;
inline constexpr int kSubtitle = 1010;
inline constexpr int kRule = 1011;
inline constexpr int kStatusDot = 1012;
// Commands of the banner's menu, received by the (hidden) installer window.
inline constexpr int kEndSupportSession = 1007;
inline constexpr int kCancelMenu = 1014;
// Support banner: its own window, so its ids may repeat the installer window's.
inline constexpr int kBannerText = 1010;
inline constexpr int kBannerDot = 1011;
inline constexpr int kBannerClock = 1013;
// Disconnect toast.
inline constexpr int kToastText = 1016;
}  // namespace control_id

namespace timer_id {
inline constexpr unsigned kBannerTick = 43;  // 1000 ms: clock, dot, operator, persistence check
inline constexpr unsigned kStatusDot = 44;   // 600 ms: the installer window's blinking dot
inline constexpr unsigned kToastLife = 45;   // 4500 ms: the toast's lifetime
}  // namespace timer_id

namespace timer_period_ms {
inline constexpr unsigned kBannerTick = 1000;
inline constexpr unsigned kStatusDot = 600;
inline constexpr unsigned kToastLife = 4500;
}  // namespace timer_period_ms

}  // namespace varo
