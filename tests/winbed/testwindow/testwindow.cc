// testwindow.exe: a small window to prove wininspect on. Class "VaroBedTestWindow"; children:
// a label "Hello from the bed" (id 100), a hidden label "secret" (id 101), an enabled button
// "&Close" (id 1), a disabled button "Retry" (id 2). Reports on standard output what reached
// it: "clicked Close" (exit 0), "command N" (exit N & 0xff), "close requested" (exit 3).
// The Close button keeps the window property "BedHover" (1) once the mouse has moved over it.
// With --topmost the window is always on top. WM_CONTEXTMENU opens a popup menu "End session"
// (1007), a separator and a disabled "Unavailable" (1008).
#include "../common/winbed.h"

namespace {

int g_exit = 0;
WNDPROC g_button_proc = nullptr;

LRESULT CALLBACK close_button_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_MOUSEMOVE) SetPropW(h, L"BedHover", reinterpret_cast<HANDLE>(1));
  return CallWindowProcW(g_button_proc, h, msg, wp, lp);
}

void say(const std::string& s) {
  winbed::out(s + "\n");
  FlushFileBuffers(GetStdHandle(STD_OUTPUT_HANDLE));
}

LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND: {
      WORD id = LOWORD(wp);
      if (id == 1 && HIWORD(wp) == BN_CLICKED && lp) {
        say("clicked Close");
        g_exit = 0;
        DestroyWindow(h);
      } else if (id != 2) {
        say(winbed::format("command %u", id));
        g_exit = id & 0xff;
        DestroyWindow(h);
      }
      return 0;
    }
    case WM_CONTEXTMENU: {
      HMENU m = CreatePopupMenu();
      AppendMenuW(m, MF_STRING, 1007, L"End session");
      AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(m, MF_STRING | MF_GRAYED, 1008, L"Unavailable");
      say("menu open");
      TrackPopupMenu(m, TPM_RIGHTBUTTON, 150, 150, 0, h, nullptr);
      DestroyMenu(m);
      say("menu closed");
      return 0;
    }
    case WM_CLOSE:
      say("close requested");
      g_exit = 3;
      DestroyWindow(h);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(g_exit);
      return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  bool topmost = argc > 1 && std::wstring(argv[1]) == L"--topmost";
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = L"VaroBedTestWindow";
  if (!RegisterClassW(&wc)) return 10;
  HWND w = CreateWindowExW(topmost ? WS_EX_TOPMOST : 0, wc.lpszClassName, L"Bed test window",
                           WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, 100, 80, 360, 200, nullptr, nullptr, inst, nullptr);
  if (!w) return 11;
  auto child = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int cx, int cy, int id) {
    return CreateWindowExW(0, cls, text, WS_CHILD | style, x, y, cx, cy, w,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
  };
  child(L"STATIC", L"Hello from the bed", WS_VISIBLE, 20, 20, 300, 20, 100);
  child(L"STATIC", L"secret", 0, 20, 45, 100, 20, 101);
  HWND close = child(L"BUTTON", L"&Close", WS_VISIBLE | BS_PUSHBUTTON, 20, 100, 100, 30, 1);
  g_button_proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(close, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(close_button_proc)));
  HWND retry = child(L"BUTTON", L"Retry", WS_VISIBLE | BS_PUSHBUTTON, 140, 100, 100, 30, 2);
  EnableWindow(retry, FALSE);
  ShowWindow(w, SW_SHOW);
  UpdateWindow(w);
  say("ready");
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return static_cast<int>(m.wParam);
}
