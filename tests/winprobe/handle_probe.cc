// The scoped handle on real Win32 objects: each owner closes what it holds when it goes, and
// leaves the thread's last error as it found it.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/win/scoped_gdi.h"
#include "platform/win/scoped_handle.h"
#include "probe.h"

namespace varo::probe {
namespace {

using namespace varo::win;

// The value every check sets as last error just before the owner closes its object.
constexpr DWORD kSentinel = 0x2A2A;

// Drops the owner with the sentinel as last error; the error must survive, and `closed` must
// then see the object gone.
template <typename Scoped, typename Closed>
bool check(const char* kind, Scoped owner, Closed closed) {
  // The raw handle is kept so that `closed` can test it after the owner has let it go.
  auto raw = owner.get();
  if (!owner) {
    std::printf("FAIL %s: not created (error %lu)\n", kind, GetLastError());
    return false;
  }
  Scoped moved = std::move(owner);
  // After the move the source must be empty and the destination must hold the very same handle.
  if (owner || moved.get() != raw) {
    std::printf("FAIL %s: the move did not hand the handle over\n", kind);
    return false;
  }
  SetLastError(kSentinel);
  // reset closes the object; the last error is read right after, before anything else can change
  // it.
  moved.reset();
  DWORD after = GetLastError();
  bool gone = closed(raw);
  std::printf("%s %s: last error %lu, %s\n", after == kSentinel && gone ? "OK" : "FAIL", kind, after,
              gone ? "closed" : "still open");
  return after == kSentinel && gone;
}

bool window_class() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VaroHandleProbe";
  return RegisterClassW(&wc) != 0;
}

}  // namespace
}  // namespace varo::probe

VARO_PROBE_COMMAND(scoped_handles, "scoped_handles: each owner closes its object and keeps the last error") {
  using namespace varo::probe;
  bool ok = true;
  ok &= check("event", ScopedKernelHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
              [](HANDLE h) { DWORD flags = 0; return !GetHandleInformation(h, &flags); });
  HKEY key = nullptr;
  // The result of the open is not checked: a null key makes check print "not created" and fail.
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key);
  ok &= check("registry key", ScopedRegistryKey(key), [](HKEY k) {
    return RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr) != ERROR_SUCCESS;
  });
  ok &= check("font", ScopedFont(CreateFontW(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma")),
              [](HFONT f) { return GetObjectType(f) == 0; });
  ok &= check("brush", ScopedBrush(CreateSolidBrush(RGB(1, 2, 3))), [](HBRUSH b) { return GetObjectType(b) == 0; });
  ok &= check("memory dc", ScopedMemoryDc(CreateCompatibleDC(nullptr)), [](HDC dc) { return GetObjectType(dc) == 0; });
  // A class that cannot be registered counts as a failure of the window check.
  if (window_class()) {
    ok &= check("window",
                ScopedWindow(CreateWindowExW(0, L"VaroHandleProbe", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                             GetModuleHandleW(nullptr), nullptr)),
                [](HWND w) { return !IsWindow(w); });
  } else {
    std::printf("FAIL window: class not registered\n");
    ok = false;
  }
  // Exit 1 when any single check failed, since ok collects every result with &=.
  return ok ? 0 : 1;
}
