// plantedtool.exe: a program planted under a system tool's name (findstr.exe, sc.exe ...) in a
// folder a standard user can write. When anything runs it, it appends its own path and command
// line to "<its own path>.ran" beside itself and exits 0 without output, so a test sees every
// run of a plant.
#include "../common/winbed.h"

int wmain(int, wchar_t**) {
  wchar_t self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  std::wstring marker = std::wstring(self, n) + L".ran";
  HANDLE f = CreateFileW(marker.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  std::string line = winbed::to_utf8(std::wstring_view(self, n)) + " " + winbed::to_utf8(GetCommandLineW()) + "\r\n";
  DWORD done = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  CloseHandle(f);
  return 0;
}
