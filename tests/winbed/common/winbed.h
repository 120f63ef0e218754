// Shared helpers of the test-bed programs (header only: every folder under tests/winbed that
// holds .cc files becomes its own exe, this one holds none).
#pragma once

#include <windows.h>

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

}  // namespace winbed
