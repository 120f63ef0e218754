// wininspect.exe: looks at the windows of a class the way a user would see them and acts as the
// user would.
//   list CLASS                      JSON of every top-level window of CLASS (hidden ones too) and
//                                   its child controls: class, text, id, visible, enabled, rect
//                                   (the window's also its client area on the screen, "client");
//                                   CLASS "*" lists every top-level window
//   wait CLASS [TIMEOUT_MS] [--visible]
//                                   waits until such a window exists (and is visible), then lists
//   click CLASS TEXT [--mouse]      clicks the enabled control whose text is TEXT ('&' ignored):
//                                   its parent gets WM_COMMAND with BN_CLICKED, as from a mouse;
//                                   with --mouse the button itself gets the mouse messages of a
//                                   click at its centre (move, down, up) and reports the click
//   hover CLASS TEXT                moves the mouse onto the control's centre (WM_MOUSEMOVE)
//   prop CLASS TEXT NAME            prints the control's window property NAME (a number), or
//                                   exits 3 when it has none; TEXT "-" means the window itself
//   command CLASS ID                chooses menu command ID (WM_COMMAND, source menu)
//   close CLASS                     asks the window to close (WM_CLOSE)
//   post CLASS MSG WPARAM LPARAM    posts any message (numbers in decimal or 0x hex)
//   send CLASS MSG WPARAM           sends a message whose lParam may be a pointer, with lParam 0
//                                   (WM_SETTINGCHANGE, which cannot be posted), and waits for it
//   gone CLASS [TIMEOUT_MS]         waits until no window of CLASS is left
//   rclick CLASS TEXT               right-clicks the control whose text is TEXT ("-": the window
//                                   itself) at its centre: button down and up, as from a mouse
//   edit CLASS ID                   JSON of the edit control ID: selection, first visible line,
//                                   line count, line height and client height in pixels
//   focus CLASS                     JSON: the id of the control that has the keyboard focus in
//                                   the window's thread (0: the window itself, -1: none there),
//                                   and whether the window is the active one
//   dpi CLASS                       the window's DPI (GetDpiForWindow)
//   dpichange CLASS DPI             sends WM_DPICHANGED as Windows does when the window moves to a
//                                   monitor of DPI: the suggested rectangle keeps the window's
//                                   top-left corner and scales its size from its present DPI
//                                   (the rectangle is written into the window's process)
//   post-hold CLASS MSG WPARAM LPARAM HOLD TIMEOUT_MS
//                                   posts the message as `post` does, waits until a visible
//                                   window of class HOLD appears, lists it and suspends its
//                                   thread: a window that lives a few seconds (the toast) holds
//                                   still, timers and all, however slow the machine, until
//   thaw CLASS                      resumes the thread of the window of CLASS
//   syscolors                       JSON: GetSysColor of the colours high contrast draws with
// The inspector is per-monitor DPI aware, as the installer is: rectangles are in physical
// pixels, where a screenshot finds them.
// An open popup menu is a window of class "#32768": keys posted to it (`post #32768 0x100 VK 0`)
// move through it and choose. Its items cannot be read from another process under Wine, whose
// menus live in the process that made them.
// Exit codes: 0 done, 1 no such window (or timeout), 2 usage, 3 control disabled or missing.
#include "../common/winbed.h"

#include <cwchar>

using winbed::format;

namespace {

std::string class_of(HWND h) {
  wchar_t buf[256];
  int n = GetClassNameW(h, buf, 256);
  return winbed::to_utf8(std::wstring_view(buf, static_cast<size_t>(n > 0 ? n : 0)));
}

// WM_GETTEXT through SendMessageTimeout: a hung target must not hang the inspector.
std::string text_of(HWND h) {
  DWORD_PTR len = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &len)) return {};
  std::wstring buf(len + 1, L'\0');
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXT, len + 1, reinterpret_cast<LPARAM>(buf.data()), SMTO_ABORTIFHUNG, 2000,
                           &got))
    return {};
  buf.resize(got);
  return winbed::to_utf8(buf);
}

std::string rect_json(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return format("[%ld, %ld, %ld, %ld]", r.left, r.top, r.right, r.bottom);
}

// The client area in screen coordinates: where the window's own drawing lands in a screenshot.
std::string client_json(HWND h) {
  RECT r{};
  GetClientRect(h, &r);
  POINT tl{r.left, r.top}, br{r.right, r.bottom};
  ClientToScreen(h, &tl);
  ClientToScreen(h, &br);
  return format("[%ld, %ld, %ld, %ld]", tl.x, tl.y, br.x, br.y);
}

std::vector<HWND> top_windows(const std::string& cls) {
  struct Ctx {
    std::string cls;
    std::vector<HWND> found;
  } ctx{cls, {}};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(p);
        if (c->cls == "*" || winbed::iequals(class_of(h), c->cls)) c->found.push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

std::vector<HWND> children(HWND parent) {
  std::vector<HWND> found;
  EnumChildWindows(
      parent,
      [](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

std::string describe(HWND h, bool top) {
  std::string o = format("{\"hwnd\": %llu, \"class\": \"%s\", \"text\": \"%s\", \"visible\": %s, \"enabled\": %s, "
                         "\"rect\": %s",
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)),
                         winbed::json_escape(class_of(h)).c_str(), winbed::json_escape(text_of(h)).c_str(),
                         IsWindowVisible(h) ? "true" : "false", IsWindowEnabled(h) ? "true" : "false",
                         rect_json(h).c_str());
  LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE), ex = GetWindowLongPtrW(h, GWL_EXSTYLE);
  o += format(", \"style\": %llu, \"exstyle\": %llu", static_cast<unsigned long long>(style),
              static_cast<unsigned long long>(ex));
  if (top) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    o += format(", \"pid\": %lu, \"topmost\": %s, \"client\": %s, \"children\": [", pid,
                (ex & WS_EX_TOPMOST) ? "true" : "false", client_json(h).c_str());
    bool first = true;
    for (HWND c : children(h)) {
      o += (first ? "" : ", ") + describe(c, false);
      first = false;
    }
    o += "]";
  } else {
    o += format(", \"id\": %lld, \"parent\": %llu", static_cast<long long>(GetDlgCtrlID(h)),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(GetParent(h))));
  }
  return o + "}";
}

int list(const std::string& cls) {
  std::vector<HWND> wins = top_windows(cls);
  std::string o = "{\"class\": \"" + winbed::json_escape(cls) + "\", \"windows\": [";
  for (size_t i = 0; i < wins.size(); ++i) o += (i ? ", " : "") + describe(wins[i], true);
  winbed::out(o + "]}\n");
  return wins.empty() ? 1 : 0;
}

std::string without_ampersands(std::string s) {
  std::string o;
  for (char c : s)
    if (c != '&') o += c;
  return o;
}

unsigned long long number(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 0); }

// A visible window of the class if there is one (Wine keeps hidden ones of some classes around).
HWND find_control(HWND top, const std::string& text) {
  if (text == "-") return top;
  std::string want = without_ampersands(text);
  for (HWND c : children(top))
    if (without_ampersands(text_of(c)) == want) return c;
  winbed::err("wininspect: no control with text \"" + text + "\"\n");
  return nullptr;
}

LPARAM centre(HWND c) {
  RECT r{};
  GetClientRect(c, &r);
  return MAKELPARAM((r.right - r.left) / 2, (r.bottom - r.top) / 2);
}

HWND first_window(const std::string& cls) {
  std::vector<HWND> wins = top_windows(cls);
  if (wins.empty()) {
    winbed::err("wininspect: no window of class " + cls + "\n");
    return nullptr;
  }
  for (HWND h : wins)
    if (IsWindowVisible(h)) return h;
  return wins.front();
}

// Pixel position of a character (EM_POSFROMCHAR answers it packed in the result).
POINT char_pos(HWND edit, LRESULT index) {
  LRESULT p = SendMessageW(edit, EM_POSFROMCHAR, static_cast<WPARAM>(index), 0);
  return POINT{static_cast<short>(LOWORD(p)), static_cast<short>(HIWORD(p))};
}

int edit_info(HWND top, int id) {
  HWND e = GetDlgItem(top, id);
  if (!e) return 3;
  // In full: the packed answer holds 16 bits per end, which a text longer than 65535 characters
  // outgrows. The system carries the two ends back across the processes.
  DWORD sel_start = 0, sel_end = 0;
  SendMessageW(e, EM_GETSEL, reinterpret_cast<WPARAM>(&sel_start), reinterpret_cast<LPARAM>(&sel_end));
  LRESULT lines = SendMessageW(e, EM_GETLINECOUNT, 0, 0);
  LRESULT first = SendMessageW(e, EM_GETFIRSTVISIBLELINE, 0, 0);
  LRESULT length = SendMessageW(e, WM_GETTEXTLENGTH, 0, 0);
  // Two lines in sight give the line height; the first visible one and the next.
  int line_height = 0;
  if (first + 1 < lines) {
    POINT a = char_pos(e, SendMessageW(e, EM_LINEINDEX, static_cast<WPARAM>(first), 0));
    POINT b = char_pos(e, SendMessageW(e, EM_LINEINDEX, static_cast<WPARAM>(first + 1), 0));
    line_height = b.y - a.y;
  }
  RECT client{};
  GetClientRect(e, &client);
  winbed::out(format("{\"sel\": [%u, %u], \"first_visible\": %lld, \"line_count\": %lld, \"length\": %lld, "
                     "\"line_height\": %d, \"client_height\": %ld}\n",
                     static_cast<unsigned>(sel_start), static_cast<unsigned>(sel_end), static_cast<long long>(first),
                     static_cast<long long>(lines),
                     static_cast<long long>(length), line_height, client.bottom - client.top));
  return 0;
}

int focus_info(HWND top) {
  GUITHREADINFO gti{};
  gti.cbSize = sizeof(gti);
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(top, nullptr), &gti)) return 1;
  long long id = -1;
  if (gti.hwndFocus == top) id = 0;
  else if (gti.hwndFocus && IsChild(top, gti.hwndFocus)) id = GetDlgCtrlID(gti.hwndFocus);
  winbed::out(format("{\"focus\": %lld, \"active\": %s}\n", id, gti.hwndActive == top ? "true" : "false"));
  return 0;
}

// WM_DPICHANGED carries a pointer to the suggested rectangle, which must be readable in the
// receiving process: it is written there first.
int dpi_change(HWND top, unsigned dpi) {
  unsigned now = GetDpiForWindow(top);
  if (!now) now = 96;
  RECT r{};
  GetWindowRect(top, &r);
  RECT suggested{r.left, r.top, r.left + MulDiv(r.right - r.left, static_cast<int>(dpi), static_cast<int>(now)),
                 r.top + MulDiv(r.bottom - r.top, static_cast<int>(dpi), static_cast<int>(now))};
  DWORD pid = 0;
  GetWindowThreadProcessId(top, &pid);
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, pid);
  if (!process) return 1;
  void* remote = VirtualAllocEx(process, nullptr, sizeof suggested, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  int rc = 1;
  if (remote && WriteProcessMemory(process, remote, &suggested, sizeof suggested, nullptr)) {
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(top, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(remote),
                            SMTO_ABORTIFHUNG, 10000, &result))
      rc = 0;
    // The receiver has finished with the rectangle once SendMessage returns.
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  }
  CloseHandle(process);
  winbed::out(format("{\"suggested\": [%ld, %ld, %ld, %ld]}\n", suggested.left, suggested.top, suggested.right,
                     suggested.bottom));
  return rc;
}

int system_colours() {
  auto rgb = [](int index) {
    COLORREF c = GetSysColor(index);
    return format("[%u, %u, %u]", GetRValue(c), GetGValue(c), GetBValue(c));
  };
  winbed::out(format("{\"window\": %s, \"window_text\": %s, \"highlight\": %s, \"highlight_text\": %s, "
                     "\"button_face\": %s, \"button_text\": %s, \"gray_text\": %s}\n",
                     rgb(COLOR_WINDOW).c_str(), rgb(COLOR_WINDOWTEXT).c_str(), rgb(COLOR_HIGHLIGHT).c_str(),
                     rgb(COLOR_HIGHLIGHTTEXT).c_str(), rgb(COLOR_BTNFACE).c_str(), rgb(COLOR_BTNTEXT).c_str(),
                     rgb(COLOR_GRAYTEXT).c_str()));
  return 0;
}

// Resolved at run time: the bed also runs on systems older than the call.
void become_dpi_aware() {
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  if (auto set = reinterpret_cast<SetContext>(
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext"))))
    set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

// Suspends (or resumes) the thread that owns `h`: its messages and timers wait meanwhile.
bool hold_thread(HWND h, bool hold) {
  DWORD thread = GetWindowThreadProcessId(h, nullptr);
  HANDLE t = thread ? OpenThread(THREAD_SUSPEND_RESUME, FALSE, thread) : nullptr;
  if (!t) return false;
  bool ok = (hold ? SuspendThread(t) : ResumeThread(t)) != static_cast<DWORD>(-1);
  CloseHandle(t);
  return ok;
}

int usage() {
  winbed::err("usage: wininspect list|wait|click|hover|prop|command|post-hold|thaw|close|post|gone|send|rclick|edit|focus|dpi|dpichange CLASS ... | syscolors\n");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  become_dpi_aware();
  std::vector<std::string> a = winbed::utf8_args(argc, argv);
  if (a.size() == 1 && a[0] == "syscolors") return system_colours();
  if (a.size() < 2) return usage();
  const std::string& verb = a[0];
  const std::string& cls = a[1];
  if (verb == "list") return list(cls);
  if (verb == "wait" || verb == "gone") {
    DWORD timeout = a.size() > 2 && a[2] != "--visible" ? static_cast<DWORD>(number(a[2])) : 10000;
    bool visible = a.back() == "--visible";
    ULONGLONG deadline = GetTickCount64() + timeout;
    while (true) {
      std::vector<HWND> wins = top_windows(cls);
      bool ok = verb == "gone" ? wins.empty() : false;
      if (verb == "wait")
        for (HWND h : wins) ok = ok || !visible || IsWindowVisible(h);
      if (ok) return verb == "wait" ? list(cls) : 0;
      if (GetTickCount64() >= deadline) {
        winbed::err("wininspect: timed out waiting for class " + cls + "\n");
        return 1;
      }
      Sleep(100);
    }
  }
  if (verb == "post-hold" && a.size() == 7) {
    HWND h = first_window(cls);
    if (!h) return 1;
    PostMessageW(h, static_cast<UINT>(number(a[2])), static_cast<WPARAM>(number(a[3])),
                 static_cast<LPARAM>(number(a[4])));
    const std::string& hold = a[5];
    ULONGLONG deadline = GetTickCount64() + number(a[6]);
    for (;; Sleep(20)) {
      for (HWND held : top_windows(hold)) {
        if (!IsWindowVisible(held)) continue;
        // Listed first: reading the texts of a held window's controls would wait on its thread.
        int listed = list(hold);
        return listed == 0 && hold_thread(held, true) ? 0 : 1;
      }
      if (GetTickCount64() >= deadline) {
        winbed::err("wininspect: timed out waiting for class " + hold + "\n");
        return 1;
      }
    }
  }
  HWND h = first_window(cls);
  if (!h) return 1;
  if (verb == "thaw" && a.size() == 2) return hold_thread(h, false) ? 0 : 1;
  if (verb == "click" && (a.size() == 3 || (a.size() == 4 && a[3] == "--mouse"))) {
    HWND c = find_control(h, a[2]);
    if (!c) return 3;
    if (!IsWindowEnabled(c) || !IsWindowVisible(c)) {
      winbed::err("wininspect: control \"" + a[2] + "\" is disabled or hidden\n");
      return 3;
    }
    if (a.size() == 4) {
      LPARAM at = centre(c);
      PostMessageW(c, WM_MOUSEMOVE, 0, at);
      PostMessageW(c, WM_LBUTTONDOWN, MK_LBUTTON, at);
      PostMessageW(c, WM_LBUTTONUP, 0, at);
    } else {
      PostMessageW(GetParent(c), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(c), BN_CLICKED), reinterpret_cast<LPARAM>(c));
    }
    return 0;
  }
  if (verb == "hover" && a.size() == 3) {
    HWND c = find_control(h, a[2]);
    if (!c) return 3;
    PostMessageW(c, WM_MOUSEMOVE, 0, centre(c));
    return 0;
  }
  if (verb == "prop" && a.size() == 4) {
    HWND c = find_control(h, a[2]);
    if (!c) return 3;
    HANDLE v = GetPropW(c, winbed::to_wide(a[3]).c_str());
    if (!v) return 3;
    winbed::out(format("%llu\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v))));
    return 0;
  }
  if (verb == "command" && a.size() == 3) {
    PostMessageW(h, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(number(a[2])), 0), 0);
    return 0;
  }
  if (verb == "close" && a.size() == 2) {
    PostMessageW(h, WM_CLOSE, 0, 0);
    return 0;
  }
  if (verb == "post" && a.size() == 5) {
    PostMessageW(h, static_cast<UINT>(number(a[2])), static_cast<WPARAM>(number(a[3])),
                 static_cast<LPARAM>(number(a[4])));
    return 0;
  }
  if (verb == "send" && a.size() == 4) {
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(h, static_cast<UINT>(number(a[2])), static_cast<WPARAM>(number(a[3])), 0,
                               SMTO_ABORTIFHUNG, 10000, &result)
               ? 0
               : 1;
  }
  if (verb == "edit" && a.size() == 3) return edit_info(h, static_cast<int>(number(a[2])));
  if (verb == "focus" && a.size() == 2) return focus_info(h);
  if (verb == "dpichange" && a.size() == 3) return dpi_change(h, static_cast<unsigned>(number(a[2])));
  if (verb == "dpi" && a.size() == 2) {
    winbed::out(format("%u\n", GetDpiForWindow(h)));
    return 0;
  }
  // Support banner: a right click anywhere on it, its controls included, opens its menu.
  if (verb == "rclick" && a.size() == 3) {
    HWND c = find_control(h, a[2]);
    if (!c) return 3;
    PostMessageW(c, WM_RBUTTONDOWN, MK_RBUTTON, centre(c));
    PostMessageW(c, WM_RBUTTONUP, 0, centre(c));
    return 0;
  }
  return usage();
}
