#include "platform/win/win_system.h"

namespace varo::win {

namespace {
// 100-nanosecond intervals between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr int64_t kFiletimeUnixEpoch = 116444736000000000LL;
}  // namespace

std::chrono::nanoseconds WinClock::monotonic_now() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  // Split to avoid overflowing the multiplication for long uptimes.
  int64_t ticks = counter.QuadPart;
  int64_t whole = ticks / frequency;
  int64_t part = ticks % frequency;
  return std::chrono::nanoseconds(whole * 1'000'000'000LL + part * 1'000'000'000LL / frequency);
}

std::optional<int64_t> WinClock::system_time_ns() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  int64_t intervals = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  if (intervals < kFiletimeUnixEpoch) return std::nullopt;
  int64_t since_1970 = intervals - kFiletimeUnixEpoch;
  // Beyond year 2262 the nanosecond count no longer fits.
  if (since_1970 > INT64_MAX / 100) return std::nullopt;
  return since_1970 * 100;
}

void WinClock::sleep(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) return;
  Sleep(static_cast<DWORD>(duration.count()));
}

}  // namespace varo::win
