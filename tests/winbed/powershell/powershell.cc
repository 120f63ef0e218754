// powershell.exe stand-in: knows exactly the two scripts the installer runs and nothing else.
//   -NoProfile -NonInteractive -Command "(Get-CimInstance Win32_Service -Filter \"Name='X'\").ProcessId"
//       prints the service's process id (0 when stopped; nothing for a missing service, as
//       PowerShell prints nothing for the property of $null), exit 0.
//   -NoProfile -WindowStyle Hidden -Command "Start-Sleep -Seconds N; $s = Get-Service -Name 'X'
//       -ErrorAction SilentlyContinue; if ($s -and $s.Status -eq 'Running') { Stop-Service -Name
//       'X' -ErrorAction SilentlyContinue }"
//       sleeps N seconds, then stops X if it runs and waits for it to stop (Stop-Service waits).
// The scripts are matched text for text, with only the service name and the number of seconds
// taken as variables; anything else fails loudly (exit 1, message on standard error) so that a
// changed script cannot pass unnoticed.
// VARO_BED_PS_SLEEP_SECONDS, when set, replaces the Start-Sleep duration so tests need not wait
// the full 20 s; VARO_BED_PS_HOLD_FILE, when set, names a file the delayed stop then waits for,
// so that a test sees the state before the stop however slow the machine is. VARO_BED_PS_LOG, when set, names a file to which every invocation appends its
// arguments as one JSON array per line, so tests can see the script exactly as it was given.
#include "../common/winbed.h"

#include <optional>

using winbed::format;

namespace {

// Matches `text` against `pattern`, where "{name}" takes a service name ([A-Za-z0-9_.-]+) and
// "{n}" a decimal number; each variable must take the same value wherever it appears.
bool match(std::string_view pattern, std::string_view text, std::string& name, std::string& number) {
  size_t p = 0, t = 0;
  while (p < pattern.size()) {
    if (pattern.substr(p, 6) == "{name}" || pattern.substr(p, 3) == "{n}") {
      bool is_name = pattern[p + 1] == 'n' && pattern.substr(p, 6) == "{name}";
      size_t start = t;
      while (t < text.size()) {
        char c = text[t];
        bool ok = is_name ? (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')
                          : std::isdigit(static_cast<unsigned char>(c));
        if (!ok) break;
        ++t;
      }
      if (t == start) return false;
      std::string value(text.substr(start, t - start));
      std::string& slot = is_name ? name : number;
      if (!slot.empty() && slot != value) return false;
      slot = value;
      p += is_name ? 6 : 3;
      continue;
    }
    if (t >= text.size() || pattern[p] != text[t]) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

constexpr std::string_view kPidScript = "(Get-CimInstance Win32_Service -Filter \"Name='{name}'\").ProcessId";
constexpr std::string_view kDelayedStop =
    "Start-Sleep -Seconds {n}; $s = Get-Service -Name '{name}' -ErrorAction SilentlyContinue; "
    "if ($s -and $s.Status -eq 'Running') { Stop-Service -Name '{name}' -ErrorAction SilentlyContinue }";

int refuse(const std::vector<std::string>& args) {
  std::string text = "powershell stand-in of the test bed: unknown invocation:";
  for (const auto& a : args) text += " [" + a + "]";
  winbed::err(text + "\r\n");
  return 1;
}

int print_pid(const std::string& name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return 1;
  SC_HANDLE svc = OpenServiceW(scm, winbed::to_wide(name).c_str(), SERVICE_QUERY_STATUS);
  if (svc) {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed))
      winbed::out(format("%lu\r\n", s.dwProcessId));
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  return 0;
}

int delayed_stop(const std::string& name, unsigned long seconds) {
  wchar_t buf[32];
  DWORD n = GetEnvironmentVariableW(L"VARO_BED_PS_SLEEP_SECONDS", buf, 32);
  if (n > 0 && n < 32) seconds = std::wcstoul(buf, nullptr, 10);
  Sleep(seconds * 1000);
  wchar_t hold[MAX_PATH];
  DWORD h = GetEnvironmentVariableW(L"VARO_BED_PS_HOLD_FILE", hold, MAX_PATH);
  // Bounded, so that a test that never releases it leaves no process behind.
  for (int i = 0; h > 0 && h < MAX_PATH && i < 6000 && GetFileAttributesW(hold) == INVALID_FILE_ATTRIBUTES; ++i)
    Sleep(50);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return 0;
  if (SC_HANDLE svc = OpenServiceW(scm, winbed::to_wide(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed) &&
        s.dwCurrentState == SERVICE_RUNNING) {
      SERVICE_STATUS st{};
      if (ControlService(svc, SERVICE_CONTROL_STOP, &st)) {
        for (int i = 0; i < 120; ++i) {
          if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed) ||
              s.dwCurrentState == SERVICE_STOPPED)
            break;
          Sleep(250);
        }
      }
    }
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  return 0;
}

void record(const std::vector<std::string>& args) {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"VARO_BED_PS_LOG", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::string line = "[";
  for (size_t i = 0; i < args.size(); ++i) line += (i ? ", \"" : "\"") + winbed::json_escape(args[i]) + "\"";
  line += "]\n";
  HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(f);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args = winbed::utf8_args(argc, argv);
  record(args);
  std::string name, number;
  if (args.size() == 4 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" && args[2] == "-Command" &&
      match(kPidScript, args[3], name, number))
    return print_pid(name);
  if (args.size() == 5 && args[0] == "-NoProfile" && args[1] == "-WindowStyle" && args[2] == "Hidden" &&
      args[3] == "-Command" && match(kDelayedStop, args[4], name, number))
    return delayed_stop(name, std::strtoul(number.c_str(), nullptr, 10));
  return refuse(args);
}
