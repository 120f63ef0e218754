#include <shlobj.h>
#include <shellapi.h>

#include "platform/win/win_system.h"

namespace varo::win {

namespace {

// One call per line: the console gets UTF-16 (its code page may not be UTF-8), anything else
// (a pipe, a file) gets the UTF-8 bytes. No handle (no console attached) is not an error.
void write_std(DWORD which, std::string_view text) {
  if (text.empty()) return;
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    std::wstring wide = to_wide(text);
    DWORD written = 0;
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

bool WinHost::is_elevated() { return IsUserAnAdmin() != FALSE; }

intptr_t WinHost::shell_execute_runas(std::string_view exe_path) {
  std::wstring exe = to_wide(exe_path);
  HINSTANCE result = ShellExecuteW(nullptr, L"runas", exe.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<intptr_t>(result);
}

void WinHost::exit_process(int status) { ExitProcess(static_cast<UINT>(status)); }

Result<std::string> WinHost::own_executable_path() {
  // GetModuleFileNameW truncates silently when the buffer is short; grow until it fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(error_text(GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return from_wide(buffer);
    }
    if (buffer.size() >= 32768 * 2) return fail(error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

uint32_t WinHost::process_id() { return GetCurrentProcessId(); }

std::string WinHost::temp_directory() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return R"(C:\Windows\Temp\)";
  return from_wide(std::wstring_view(buffer, n));
}

std::string WinHost::system_directory() {
  wchar_t buffer[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return R"(C:\Windows\System32)";
  return from_wide(std::wstring_view(buffer, n));
}

std::optional<std::string> WinHost::env(std::string_view name) {
  std::wstring wname = to_wide(name);
  std::wstring buffer(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      // An empty value also returns 0, with no error set.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return from_wide_strict(buffer);
    }
    buffer.resize(n);  // n is the size needed, terminator included
  }
}

void WinHost::write_stdout(std::string_view text) { write_std(STD_OUTPUT_HANDLE, text); }
void WinHost::write_stderr(std::string_view text) { write_std(STD_ERROR_HANDLE, text); }

}  // namespace varo::win
