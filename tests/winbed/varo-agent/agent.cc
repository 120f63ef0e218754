// The test agent varo-agent.exe. Its behaviour is a script carried by the exe itself: a trailer
// appended after the image,
//   lines "key=value\n" (value percent-encoded UTF-8) | u64 little-endian length | "VARO_AGENT_SCRIPT1"
// so that the builds a test portal serves (current, previous) behave differently while being
// the same program. The harness (tests/e2e/bed/agent.py) writes the trailer.
//
// Verbs:
//   enroll --server S --code K --support-mode M   writes agent.toml and one agent.log line
//   service                                       runs under the service manager
//   child                                         sleeps; the process `spawn_child` starts
//   version                                       prints the script's version
//
// Script keys (all optional): version, enroll_exit, enroll_stdout, enroll_stderr,
// enroll_delay_ms, enroll_write_config (1/0), toml_support_mode (written instead of the given
// mode), service (run | exit | hang | start_pending | run_then_stop | run_then_die | ignore_stop),
// service_exit_code, stop_after_ms, stop_delay_ms, spawn_child (1/0), hold_exe (1/0),
// operator_name (written to adhoc_session.json when the service runs; "null" writes null),
// log_lines (extra lines appended at service start), leak_key (1: enroll writes the key it was
// given to agent.log, standard output and standard error, as a careless agent would),
// enroll_hold_file (a Windows path: enroll logs "enroll holding" and waits until that file
// exists, so that a test acts while a run is inside its enrollment, whatever the machine's load),
// stop_hold_file (likewise for a stop: the service stays STOP_PENDING until that file exists).
#include "../common/winbed.h"

#include <bcrypt.h>

#include <cstdint>
#include <map>

using winbed::format;

namespace {

constexpr char kMagic[] = "VARO_AGENT_SCRIPT1";

std::map<std::string, std::string> g_script;
std::wstring g_self;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        o += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    o += s[i];
  }
  return o;
}

void load_script() {
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  g_self.assign(path, n);
  HANDLE f = CreateFileW(g_self.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER size{};
  GetFileSizeEx(f, &size);
  const int64_t tail = 8 + static_cast<int64_t>(sizeof kMagic - 1);
  if (size.QuadPart > tail) {
    std::string buf(static_cast<size_t>(tail), '\0');
    LARGE_INTEGER at{};
    at.QuadPart = size.QuadPart - tail;
    DWORD got = 0;
    SetFilePointerEx(f, at, nullptr, FILE_BEGIN);
    if (ReadFile(f, buf.data(), static_cast<DWORD>(tail), &got, nullptr) && got == tail &&
        buf.compare(8, std::string::npos, kMagic) == 0) {
      uint64_t len = 0;
      for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(buf[static_cast<size_t>(i)]);
      if (len < static_cast<uint64_t>(size.QuadPart - tail) && len < (1u << 20)) {
        std::string text(static_cast<size_t>(len), '\0');
        at.QuadPart = size.QuadPart - tail - static_cast<int64_t>(len);
        SetFilePointerEx(f, at, nullptr, FILE_BEGIN);
        if (ReadFile(f, text.data(), static_cast<DWORD>(len), &got, nullptr) && got == len) {
          size_t pos = 0;
          while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            size_t eq = line.find('=');
            if (eq != std::string::npos) g_script[line.substr(0, eq)] = percent_decode(line.substr(eq + 1));
          }
        }
      }
    }
  }
  CloseHandle(f);
}

std::string get(const std::string& key, const std::string& fallback = "") {
  auto it = g_script.find(key);
  return it == g_script.end() ? fallback : it->second;
}
long get_int(const std::string& key, long fallback) {
  auto it = g_script.find(key);
  return it == g_script.end() || it->second.empty() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
}
std::string version() { return get("version", "1"); }

// The agent's files live at a fixed place. Not %ProgramData%: under Wine 8 a service's
// environment names C:\users\Public there, while the installer (a user process) reads
// C:\ProgramData.
std::wstring data_dir() { return L"C:\\ProgramData\\Varo"; }

void ensure_dir(const std::wstring& dir) {
  CreateDirectoryW(dir.substr(0, dir.rfind(L'\\')).c_str(), nullptr);
  CreateDirectoryW(dir.c_str(), nullptr);
}

std::string timestamp() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  return format("%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
}

// agent.log is opened per line with full sharing so the installer can read it while we run.
void log_line(const std::string& text) {
  std::wstring dir = data_dir();
  ensure_dir(dir);
  HANDLE f = CreateFileW((dir + L"\\agent.log").c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  std::string line = format("%s INFO varo_agent: [v%s pid %lu] ", timestamp().c_str(), version().c_str(),
                            GetCurrentProcessId()) + text + "\r\n";
  DWORD done = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  CloseHandle(f);
}

bool write_file(const std::wstring& path, const std::string& bytes) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  bool ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
  CloseHandle(f);
  return ok;
}

// Bounded, so that a test that forgets to release a hold does not leave a process behind.
void wait_for_file(const std::string& path) {
  const std::wstring wide = winbed::to_wide(path);
  for (int i = 0; i < 6000 && GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
}

std::string sha256_hex(const std::string& data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32] = {};
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return "";
  if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
    BCryptFinishHash(hash, digest, sizeof digest, 0);
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  std::string hex;
  for (unsigned char c : digest) hex += format("%02x", c);
  return hex;
}

std::string toml_string(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    if (c < 0x20) {
      o += format("\\u%04x", c);
      continue;
    }
    o += static_cast<char>(c);
  }
  return o + "\"";
}

int enroll(const std::vector<std::string>& args) {
  std::map<std::string, std::string> opt;
  for (size_t i = 1; i + 1 < args.size(); i += 2) opt[args[i]] = args[i + 1];
  if (long d = get_int("enroll_delay_ms", 0); d > 0) {
    // Said before the wait, so that a test can act while the enrollment is under way.
    log_line(format("enroll waiting %ld ms", d));
    Sleep(static_cast<DWORD>(d));
  }
  if (std::string hold = get("enroll_hold_file"); !hold.empty()) {
    log_line("enroll holding");
    wait_for_file(hold);
  }
  int rc = static_cast<int>(get_int("enroll_exit", 0));
  std::string server = opt["--server"], code = opt["--code"], mode = opt["--support-mode"];
  // The enrollment key never reaches the log unless the script asks for a careless agent: only
  // its length and digest are kept.
  log_line(format("enroll server=%s support_mode=%s code_len=%zu argc=%zu exit=%d", server.c_str(),
                  mode.c_str(), code.size(), args.size(), rc));
  const bool leak_key = get("leak_key") == "1";
  if (leak_key) log_line("enrolling with key " + code);
  bool write_config = get("enroll_write_config", rc == 0 ? "1" : "0") == "1";
  if (write_config) {
    std::wstring dir = data_dir();
    ensure_dir(dir);
    std::string toml = "# written by the test agent\n";
    toml += "agent_version = " + toml_string(version()) + "\n";
    toml += "server_url = " + toml_string(server) + "\n";
    toml += "support_mode = " + toml_string(get("toml_support_mode", mode)) + "\n";
    toml += "enrollment_key_sha256 = " + toml_string(sha256_hex(code)) + "\n";
    write_file(dir + L"\\agent.toml", toml);
  }
  winbed::out(get("enroll_stdout"));
  winbed::err(get("enroll_stderr"));
  if (leak_key) {
    winbed::out("enroll: using key " + code + "\n");
    winbed::err("enroll: key " + code + " sent to " + server + "\n");
  }
  return rc;
}

// ---- service ---------------------------------------------------------------------------

SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status{};
HANDLE g_stop_event = nullptr;
HANDLE g_held_exe = INVALID_HANDLE_VALUE;
std::string g_mode;

void report(DWORD state, DWORD win32_exit = NO_ERROR, DWORD specific = 0) {
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwWin32ExitCode = win32_exit;
  g_status.dwServiceSpecificExitCode = specific;
  g_status.dwControlsAccepted =
      (state == SERVICE_RUNNING && g_mode != "ignore_stop") ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  g_status.dwWaitHint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? 3000 : 0;
  g_status.dwCheckPoint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? 1 : 0;
  SetServiceStatus(g_status_handle, &g_status);
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (g_mode == "ignore_stop") {
        log_line("stop request ignored");
        return ERROR_CALL_NOT_IMPLEMENTED;
      }
      log_line("stop requested");
      report(SERVICE_STOP_PENDING);
      SetEvent(g_stop_event);
      return NO_ERROR;
    case winbed::kBedControlDie:
      log_line("ended by the test bed");
      report(SERVICE_STOPPED, ERROR_PROCESS_ABORTED);
      ExitProcess(1);
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
  }
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void spawn_child() {
  std::wstring cmd = L"\"" + g_self + L"\" child";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(g_self.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                     &si, &pi)) {
    log_line(format("spawned child pid %lu", pi.dwProcessId));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    log_line(format("could not spawn child: error %lu", GetLastError()));
  }
}

void write_session_file() {
  if (!g_script.count("operator_name")) return;
  std::string name = get("operator_name");
  std::string value = "null";
  if (name != "null") value = std::string(1, '"').append(winbed::json_escape(name)).append(1, '"');
  std::wstring dir = data_dir();
  ensure_dir(dir);
  write_file(dir + L"\\adhoc_session.json", "{\"operator_name\": " + value + "}\n");
}

void WINAPI service_main(DWORD, wchar_t**) {
  g_status_handle = RegisterServiceCtrlHandlerExW(L"VaroAgent", handler, nullptr);
  if (!g_status_handle) return;
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_mode == "hang") {
    log_line("service hanging before its first status report");
    Sleep(INFINITE);
  }
  if (g_mode == "start_pending") {
    report(SERVICE_START_PENDING);
    log_line("service stuck in START_PENDING");
    Sleep(INFINITE);
  }
  if (get("hold_exe") == "1") {
    g_held_exe = CreateFileW(g_self.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    log_line(g_held_exe == INVALID_HANDLE_VALUE ? format("could not hold own exe: error %lu", GetLastError())
                                                : std::string("holding own exe without sharing"));
  }
  if (get("spawn_child") == "1") spawn_child();
  report(SERVICE_RUNNING);
  log_line(format("service running (mode %s)", g_mode.c_str()));
  write_session_file();
  if (std::string extra = get("log_lines"); !extra.empty()) {
    size_t pos = 0;
    while (pos <= extra.size()) {
      size_t nl = extra.find('\n', pos);
      log_line(extra.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  if (g_mode == "run_then_stop") {
    Sleep(static_cast<DWORD>(get_int("stop_after_ms", 2000)));
    DWORD code = static_cast<DWORD>(get_int("service_exit_code", 1));
    log_line(format("service failing with exit code %lu", code));
    winbed::queue_recovery(L"VaroAgent", false);
    report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, code);
    return;
  }
  if (g_mode == "run_then_die") {
    // A crash: Windows marks the service STOPPED with 1067 when its process is gone; Wine keeps
    // it RUNNING with a dead PID, so the agent reports that state itself before ending.
    Sleep(static_cast<DWORD>(get_int("stop_after_ms", 2000)));
    log_line("service process dying");
    winbed::queue_recovery(L"VaroAgent", true);
    report(SERVICE_STOPPED, ERROR_PROCESS_ABORTED);
    ExitProcess(static_cast<UINT>(get_int("service_exit_code", 1)));
  }
  WaitForSingleObject(g_stop_event, INFINITE);
  if (long d = get_int("stop_delay_ms", 0); d > 0) Sleep(static_cast<DWORD>(d));
  if (std::string hold = get("stop_hold_file"); !hold.empty()) wait_for_file(hold);
  log_line("service stopped");
  if (g_held_exe != INVALID_HANDLE_VALUE) CloseHandle(g_held_exe);
  report(SERVICE_STOPPED);
}

int service() {
  g_mode = get("service", "run");
  if (g_mode == "exit") {
    log_line("service process exiting at once");
    return static_cast<int>(get_int("service_exit_code", 1));
  }
  wchar_t name[] = L"VaroAgent";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD e = GetLastError();
    winbed::err(format("varo-agent: not started by the service manager (error %lu)\n", e));
    return static_cast<int>(e);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  load_script();
  std::vector<std::string> args = winbed::utf8_args(argc, argv);
  if (args.empty()) {
    winbed::err("usage: varo-agent enroll|service|child|version\n");
    return 2;
  }
  if (args[0] == "enroll") return enroll(args);
  if (args[0] == "service") return service();
  if (args[0] == "child") {
    Sleep(INFINITE);
    return 0;
  }
  if (args[0] == "version") {
    winbed::out(version() + "\n");
    return 0;
  }
  winbed::err("varo-agent: unknown command " + args[0] + "\n");
  return 2;
}
