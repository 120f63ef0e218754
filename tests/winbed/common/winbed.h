// Shared helpers of the test-bed programs (header only: every folder under tests/winbed that
// holds .cc files becomes its own exe, this one holds none).
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace winbed {

inline std::wstring to_wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string to_utf8(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// Writes through the raw handle: the CRT's text mode would turn "\r\n" into "\r\r\n", and the
// real tools write their bytes unconverted.
inline void write_handle(DWORD which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD done = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) || done == 0)
      return;
    bytes.remove_prefix(done);
  }
}
inline void out(std::string_view s) { write_handle(STD_OUTPUT_HANDLE, s); }
inline void err(std::string_view s) { write_handle(STD_ERROR_HANDLE, s); }

inline std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

inline bool iequals(std::string_view a, std::string_view b) {
  return lower_ascii(std::string(a)) == lower_ascii(std::string(b));
}

// When the environment variable `variable` names a file (a Windows path), creates "<that
// file>.waiting" and waits for the file itself: a test cuts the installer off at this call on
// that signal, however slow the machine is, never on a timer. Bounded, so that a test that never
// releases it leaves no process behind.
inline void hold_if_asked(const wchar_t* variable) {
  wchar_t hold[MAX_PATH];
  DWORD h = GetEnvironmentVariableW(variable, hold, MAX_PATH);
  if (h == 0 || h >= MAX_PATH) return;
  const std::wstring waiting = std::wstring(hold) + L".waiting";
  HANDLE marker = CreateFileW(waiting.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  for (int i = 0; i < 6000 && GetFileAttributesW(hold) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
}

inline std::vector<std::string> utf8_args(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(to_utf8(argv[i]));
  return args;
}

template <typename... A>
std::string format(const char* fmt, A... a) {
  char buf[1024];
  int n = std::snprintf(buf, sizeof buf, fmt, a...);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), fmt, a...);
  big.resize(static_cast<size_t>(n));
  return big;
}

inline std::string json_escape(std::string_view s) {
  std::string o;
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20) o += format("\\u%04x", c);
        else o += static_cast<char>(c);
    }
  }
  return o;
}

// Looks up the service that runs in process `pid`; empty when none does.
inline std::wstring service_of_pid(SC_HANDLE scm, DWORD pid) {
  DWORD needed = 0, count = 0, resume = 0;
  EnumServicesStatusExW(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE, nullptr, 0,
                        &needed, &count, &resume, nullptr);
  std::vector<BYTE> buf(needed + 4096);
  resume = 0;
  if (!EnumServicesStatusExW(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE, buf.data(),
                             static_cast<DWORD>(buf.size()), &needed, &count, &resume, nullptr))
    return {};
  auto* items = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
  for (DWORD i = 0; i < count; ++i)
    if (items[i].ServiceStatusProcess.dwProcessId == pid) return items[i].lpServiceName;
  return {};
}

// The test agent honours this user-defined control by reporting STOPPED and ending, whatever
// its script says about ordinary stop requests. Wine keeps a service RUNNING with a dead PID
// when its process is simply terminated; Windows would mark it STOPPED, and this control lets
// the bed reach that state.
constexpr DWORD kBedControlDie = 200;

// ---- recovery actions ---------------------------------------------------------------------
// Wine's service manager keeps no recovery actions and never applies them. The bed keeps them
// where Windows keeps them (the values FailureActions and FailureActionsOnNonCrashFailures of
// the service's key) and applies them itself: whatever ends a service in a way that Windows
// counts as a failure (its process ends without reporting STOPPED; or, with the flag set, it
// reports STOPPED with an error) calls queue_recovery. The n-th failure within the reset period
// takes the n-th action, the last one repeating, as SERVICE_FAILURE_ACTIONS defines; a restart
// action runs `sc.exe bed-restart NAME DELAY`, detached, which starts the service after the
// delay unless it runs by then. Counts the bed keeps for itself are values named Bed*.

inline std::wstring service_key(std::wstring_view name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + std::wstring(name);
}

struct FailureActions {
  DWORD reset_seconds = 0;
  std::vector<SC_ACTION> actions;
};

// The registry layout of SERVICE_FAILURE_ACTIONS: reset period, two string offsets, the number
// of actions and an array marker, then type and delay of each action.
inline bool store_failure_actions(std::wstring_view name, const FailureActions& fa) {
  std::vector<DWORD> blob{fa.reset_seconds, 0, 0, static_cast<DWORD>(fa.actions.size()),
                          fa.actions.empty() ? 0u : 1u};
  for (const SC_ACTION& a : fa.actions) {
    blob.push_back(static_cast<DWORD>(a.Type));
    blob.push_back(a.Delay);
  }
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, service_key(name).c_str(), L"FailureActions", REG_BINARY,
                         blob.data(), static_cast<DWORD>(blob.size() * sizeof(DWORD))) == ERROR_SUCCESS;
}

inline FailureActions load_failure_actions(std::wstring_view name) {
  FailureActions fa;
  DWORD blob[5 + 2 * 16] = {};
  DWORD size = sizeof blob;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, service_key(name).c_str(), L"FailureActions", RRF_RT_REG_BINARY,
                   nullptr, blob, &size) != ERROR_SUCCESS || size < 5 * sizeof(DWORD))
    return fa;
  fa.reset_seconds = blob[0];
  DWORD count = blob[3];
  for (DWORD i = 0; i < count && (5 + 2 * i + 2) * sizeof(DWORD) <= size; ++i)
    fa.actions.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(blob[5 + 2 * i]), blob[6 + 2 * i]});
  return fa;
}

inline DWORD service_dword(std::wstring_view name, const wchar_t* value, DWORD fallback = 0) {
  DWORD v = 0, size = sizeof v;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, service_key(name).c_str(), value, RRF_RT_REG_DWORD, nullptr, &v,
                   &size) != ERROR_SUCCESS)
    return fallback;
  return v;
}

inline void set_service_dword(std::wstring_view name, const wchar_t* value, DWORD v) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, service_key(name).c_str(), value, REG_DWORD, &v, sizeof v);
}

inline ULONGLONG now_100ns() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// crashed: the process ended without reporting STOPPED; otherwise it reported STOPPED with an
// error, which counts only with the failure-actions flag.
inline void queue_recovery(std::wstring_view name, bool crashed) {
  if (!crashed && service_dword(name, L"FailureActionsOnNonCrashFailures") == 0) return;
  FailureActions fa = load_failure_actions(name);
  if (fa.actions.empty()) return;
  ULONGLONG now = now_100ns();
  ULONGLONG last = 0;
  DWORD size = sizeof last;
  RegGetValueW(HKEY_LOCAL_MACHINE, service_key(name).c_str(), L"BedLastFailure", RRF_RT_REG_QWORD, nullptr,
               &last, &size);
  DWORD count = service_dword(name, L"BedFailureCount");
  if (count > 0 && fa.reset_seconds > 0 && now - last >= ULONGLONG{fa.reset_seconds} * 10'000'000) count = 0;
  ++count;
  set_service_dword(name, L"BedFailureCount", count);
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, service_key(name).c_str(), L"BedLastFailure", REG_QWORD, &now, sizeof now);
  const SC_ACTION& action = fa.actions[std::min<size_t>(count, fa.actions.size()) - 1];
  if (action.Type != SC_ACTION_RESTART) return;

  wchar_t system_dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::wstring sc = std::wstring(system_dir) + L"\\sc.exe";
  std::wstring cmd = L"\"" + sc + L"\" bed-restart " + std::wstring(name) + L" " + std::to_wstring(action.Delay);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Not inherited handles: a caller reading this process's pipes must not wait for the delay.
  if (CreateProcessW(sc.c_str(), cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si,
                     &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace winbed
