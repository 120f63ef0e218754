// A stand-in for a winhttp.dll that an attacker left beside a downloaded installer. Loading it
// is all it takes: DllMain writes "<this dll>.loaded" next to itself, naming the process that
// loaded it, and does nothing else (no exports), so any load shows up as that file.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marker[MAX_PATH + 16];
  DWORD n = GetModuleFileNameW(self, marker, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  lstrcatW(marker, L".loaded");
  wchar_t host[MAX_PATH];
  DWORD host_len = GetModuleFileNameW(NULL, host, MAX_PATH);
  HANDLE file = CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return TRUE;
  char line[MAX_PATH * 3 + 2];
  int len = WideCharToMultiByte(CP_UTF8, 0, host, (int)host_len, line, (int)sizeof line - 2, NULL, NULL);
  if (len < 0) len = 0;
  line[len++] = '\n';
  DWORD written;
  WriteFile(file, line, (DWORD)len, &written, NULL);
  CloseHandle(file);
  return TRUE;
}
