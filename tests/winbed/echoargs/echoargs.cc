// echoargs.exe: shows the command runner what a child receives. Prints one JSON line:
//   {"argv": [...], "argv_shell": [...], "cmdline": "..."}
// argv as the C runtime split it (wmain), argv_shell as CommandLineToArgvW split it, cmdline the
// raw command line; all UTF-8. Behaviour knobs come from the environment so that they cannot
// disturb the arguments under test:
//   ECHOARGS_STDERR_BYTES=N  write N bytes ('e') to standard error before anything else
//   ECHOARGS_STDOUT_HEX=hex  write these raw bytes to standard output instead of the JSON line
//   ECHOARGS_STDERR_HEX=hex  write these raw bytes to standard error (after the N bytes)
//   ECHOARGS_EXIT=code       exit with this code (decimal, may exceed 255)
//   ECHOARGS_SLEEP_MS=ms     sleep before exiting
//   ECHOARGS_RUN=cmdline     first run this command line ("{pid}" replaced by echoargs' own
//                            PID) with echoargs' standard handles, and wait for it
//   ECHOARGS_JSON_FILE=path  write the JSON line to this file instead (a program started
//                            through the shell has no standard output of its caller's)
#include "../common/winbed.h"

#include <shellapi.h>

namespace {

std::string env(const wchar_t* name) {
  wchar_t buf[8192];
  DWORD n = GetEnvironmentVariableW(name, buf, 8192);
  return (n > 0 && n < 8192) ? winbed::to_utf8(std::wstring_view(buf, n)) : std::string();
}

std::string unhex(const std::string& hex) {
  std::string o;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) o += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return o;
}

std::string json_array(const std::vector<std::string>& items) {
  std::string o = "[";
  for (size_t i = 0; i < items.size(); ++i) o += (i ? ", \"" : "\"") + winbed::json_escape(items[i]) + "\"";
  return o + "]";
}

HANDLE inheritable(DWORD which) {
  HANDLE dup = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(which), GetCurrentProcess(), &dup, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
  return dup;
}

void run_first(std::string cmd) {
  for (size_t at = cmd.find("{pid}"); at != std::string::npos; at = cmd.find("{pid}"))
    cmd.replace(at, 5, std::to_string(GetCurrentProcessId()));
  std::wstring line = winbed::to_wide(cmd);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritable(STD_INPUT_HANDLE);
  si.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  si.hStdError = inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    winbed::err(winbed::format("echoargs: could not run the command (%lu)\n", GetLastError()));
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (std::string cmd = env(L"ECHOARGS_RUN"); !cmd.empty()) run_first(cmd);
  if (std::string n = env(L"ECHOARGS_STDERR_BYTES"); !n.empty())
    winbed::err(std::string(std::stoul(n), 'e'));
  winbed::err(unhex(env(L"ECHOARGS_STDERR_HEX")));
  if (std::string hex = env(L"ECHOARGS_STDOUT_HEX"); !hex.empty()) {
    winbed::out(unhex(hex));
  } else {
    std::vector<std::string> crt;
    for (int i = 0; i < argc; ++i) crt.push_back(winbed::to_utf8(argv[i]));
    std::vector<std::string> shell;
    int n = 0;
    if (wchar_t** parsed = CommandLineToArgvW(GetCommandLineW(), &n)) {
      for (int i = 0; i < n; ++i) shell.push_back(winbed::to_utf8(parsed[i]));
      LocalFree(parsed);
    }
    std::string json = "{\"argv\": " + json_array(crt) + ", \"argv_shell\": " + json_array(shell) +
                       ", \"cmdline\": \"" + winbed::json_escape(winbed::to_utf8(GetCommandLineW())) + "\"}\n";
    if (std::string file = env(L"ECHOARGS_JSON_FILE"); !file.empty()) {
      HANDLE h = CreateFileW(winbed::to_wide(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      DWORD written = 0;
      if (h != INVALID_HANDLE_VALUE) {
        WriteFile(h, json.data(), static_cast<DWORD>(json.size()), &written, nullptr);
        CloseHandle(h);
      }
    } else {
      winbed::out(json);
    }
  }
  if (std::string ms = env(L"ECHOARGS_SLEEP_MS"); !ms.empty()) Sleep(static_cast<DWORD>(std::stoul(ms)));
  std::string code = env(L"ECHOARGS_EXIT");
  return code.empty() ? 0 : static_cast<int>(std::stoul(code));
}
