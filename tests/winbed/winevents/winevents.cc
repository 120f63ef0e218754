// winevents.exe: listens to the accessibility events a screen reader gets.
//   winevents MS
// Hooks EVENT_OBJECT_LIVEREGIONCHANGED of every process (out of context, as screen readers do)
// for MS milliseconds and prints one JSON line per event: the control's id and class and its
// text as they are when the event arrives, and its accessible name (MSAA, through
// AccessibleObjectFromEvent; "<none>" where the system cannot hand the object across processes,
// as under Wine). The first line, "hooked", says the hook is in place.
#include "../common/winbed.h"

#include <oleacc.h>

using winbed::format;

namespace {

std::string accessible_name(HWND h, LONG object, LONG child) {
  IAccessible* acc = nullptr;
  VARIANT var{};
  if (FAILED(AccessibleObjectFromEvent(h, static_cast<DWORD>(object), static_cast<DWORD>(child), &acc, &var)) ||
      !acc)
    return "<none>";
  BSTR name = nullptr;
  std::string out = "<none>";
  if (acc->get_accName(var, &name) == S_OK && name) out = winbed::to_utf8(name);
  if (name) SysFreeString(name);
  acc->Release();
  return out;
}

void CALLBACK on_event(HWINEVENTHOOK, DWORD event, HWND h, LONG object, LONG child, DWORD, DWORD) {
  wchar_t cls[64] = L"";
  GetClassNameW(h, cls, 64);
  wchar_t text[512] = L"";
  DWORD_PTR got = 0;
  SendMessageTimeoutW(h, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, &got);
  winbed::out(format("{\"event\": %lu, \"object\": %ld, \"child\": %ld, \"id\": %d, \"class\": \"%s\", \"text\": \"%s\", "
                     "\"name\": \"%s\"}\n",
                     event, object, child, GetDlgCtrlID(h), winbed::json_escape(winbed::to_utf8(cls)).c_str(),
                     winbed::json_escape(winbed::to_utf8(text)).c_str(),
                     winbed::json_escape(accessible_name(h, object, child)).c_str()));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    winbed::err("usage: winevents MS\n");
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_LIVEREGIONCHANGED, EVENT_OBJECT_LIVEREGIONCHANGED, nullptr,
                                       on_event, 0, 0, WINEVENT_OUTOFCONTEXT);
  if (!hook) {
    winbed::err("winevents: SetWinEventHook failed\n");
    return 1;
  }
  winbed::out("hooked\n");
  ULONGLONG end = GetTickCount64() + std::wcstoul(argv[1], nullptr, 10);
  while (GetTickCount64() < end) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  UnhookWinEvent(hook);
  CoUninitialize();
  return 0;
}
