// sc.exe stand-in for the Wine test bed: the verbs the installer uses, on the real service
// control manager, printing what English Windows' sc.exe prints and exiting with the Win32
// error number on failure (sc.exe's own convention).
//
// Where the formats come from (genuine sc.exe output pasted in public issue threads):
// - status block (SERVICE_NAME / TYPE / STATE + flags line / WIN32_EXIT_CODE / SERVICE_EXIT_CODE /
//   CHECKPOINT / WAIT_HINT / PID / FLAGS), "[SC] CreateService SUCCESS",
//   "[SC] ChangeServiceConfig2 SUCCESS", "[SC] OpenService FAILED 1060:" + blank line + sentence:
//   https://github.com/ValdikSS/GoodbyeDPI/issues/440 and
//   https://github.com/Flowseal/zapret-discord-youtube/issues/134
// - trailing spaces ("SERVICE_NAME: MySQL80 ", "WIN32_OWN_PROCESS  ", "STOPPED "): a Go test's
//   verbatim `sc query` sample; no accepted-controls line for a stopped service: a pasted
//   `sc query Arc` session (both found with the code search)
// - START_PENDING block printed by `sc start` (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN):
//   https://github.com/chengr28/Pcap_DNSProxy/issues/24
// - "[SC] StartService: OpenService FAILED 1060:": https://github.com/Air14/HyperHide/issues/47
// - "[SC] StartService FAILED 1056:" + "An instance of the service is already running.":
//   https://github.com/chengr28/Pcap_DNSProxy/issues/24 (localised there; English sentence is
//   the system message of ERROR_SERVICE_ALREADY_RUNNING)
// - "[SC] ControlService FAILED 1062:" + "The service has not been started." and
//   "[SC] DeleteService SUCCESS": https://github.com/google/android-emulator-hypervisor-driver/issues/22
// - "[SC] CreateService FAILED 1073:" + "The specified service already exists.":
//   https://github.com/0xrawsec/whids/issues/132
// - "[SC] OpenSCManager FAILED <n>:" + blank line + sentence: https://github.com/mtkennerly/shawl/issues/11
// - "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:" + blank line + "The specified service
//   does not exist as an installed service." for `sc query`/`queryex` of a missing service, and
//   "...FAILED 5:" + "Access is denied." when not allowed: fixtures "verbatim from
//   sc_query_missing_en.txt (exit 36)" of a C# project, a Rust test with "\r\n\r\n", a
//   TypeScript test for `sc.exe queryex`, and a pasted PowerShell session (code search).
// Error sentences are the English system messages of the numbers (Windows' own wording, not
// Wine's, which differs for several of them).
//
// `failure` and `failureflag` also keep what they set where Windows keeps it, for the bed's
// emulation of recovery actions (common/winbed.h); `bed-restart NAME DELAY` is that emulation's
// restart action, not a verb of sc.exe.
#include "../common/winbed.h"

#include <map>
#include <optional>

using winbed::format;
using winbed::out;

namespace {

std::string message_of(DWORD code) {
  static const std::map<DWORD, const char*> kEnglish = {
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {87, "The parameter is incorrect."},
      {124, "The system call level is not correct."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {193, "%1 is not a valid Win32 application."},
      {1051, "A stop control has been sent to a service that other running services are dependent on."},
      {1052, "The requested control is not valid for this service."},
      {1053, "The service did not respond to the start or control request in a timely fashion."},
      {1054, "A thread could not be created for the service."},
      {1056, "An instance of the service is already running."},
      {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
      {1060, "The specified service does not exist as an installed service."},
      {1061, "The service cannot accept control messages at this time."},
      {1062, "The service has not been started."},
      {1066, "The service has returned a service-specific error code."},
      {1067, "The process terminated unexpectedly."},
      {1072, "The specified service has been marked for deletion."},
      {1073, "The specified service already exists."},
      {1078, "The name is already in use as either a service name or a service display name."},
      {1639, "Invalid command line argument. Consult the Windows Installer SDK for detailed command line help."},
  };
  if (auto it = kEnglish.find(code); it != kEnglish.end()) return it->second;
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? winbed::to_utf8(std::wstring_view(buf, n)) : "Unknown error.";
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

int fail(const std::string& what, DWORD code) {
  out(format("[SC] %s FAILED %lu:\r\n\r\n%s\r\n\r\n", what.c_str(), code, message_of(code).c_str()));
  return static_cast<int>(code);
}

const char* state_word(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
  }
  return "UNKNOWN";
}

std::string type_text(DWORD t) {
  std::string words;
  DWORD base = t & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS);
  switch (base) {
    case SERVICE_KERNEL_DRIVER: words = "KERNEL_DRIVER"; break;
    case SERVICE_FILE_SYSTEM_DRIVER: words = "FILE_SYSTEM_DRIVER"; break;
    case SERVICE_WIN32_OWN_PROCESS: words = "WIN32_OWN_PROCESS"; break;
    case SERVICE_WIN32_SHARE_PROCESS: words = "WIN32_SHARE_PROCESS"; break;
    default: words = "WIN32"; break;
  }
  if (t & SERVICE_INTERACTIVE_PROCESS) words += " (interactive)";
  return format("%lx  %s", t, words.c_str());
}

// The layout of `sc query` (extended=false) and `sc queryex` (extended=true).
void print_status(const std::string& name, const SERVICE_STATUS_PROCESS& s, bool extended) {
  DWORD acc = s.dwControlsAccepted;
  std::string flags = format("(%s, %s, %s)", (acc & SERVICE_ACCEPT_STOP) ? "STOPPABLE" : "NOT_STOPPABLE",
                             (acc & SERVICE_ACCEPT_PAUSE_CONTINUE) ? "PAUSABLE" : "NOT_PAUSABLE",
                             (acc & SERVICE_ACCEPT_SHUTDOWN) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
  // sc.exe leaves a space after the name and the state word and two after the type; a stopped
  // service gets no line of accepted controls.
  std::string o = "\r\n";
  o += format("SERVICE_NAME: %s \r\n", name.c_str());
  o += format("        TYPE               : %s  \r\n", type_text(s.dwServiceType).c_str());
  o += format("        STATE              : %lu  %s \r\n", s.dwCurrentState, state_word(s.dwCurrentState));
  if (s.dwCurrentState != SERVICE_STOPPED) o += format("                                %s\r\n", flags.c_str());
  o += format("        WIN32_EXIT_CODE    : %lu  (0x%lx)\r\n", s.dwWin32ExitCode, s.dwWin32ExitCode);
  o += format("        SERVICE_EXIT_CODE  : %lu  (0x%lx)\r\n", s.dwServiceSpecificExitCode,
              s.dwServiceSpecificExitCode);
  o += format("        CHECKPOINT         : 0x%lx\r\n", s.dwCheckPoint);
  o += format("        WAIT_HINT          : 0x%lx\r\n", s.dwWaitHint);
  if (extended) {
    o += format("        PID                : %lu\r\n", s.dwProcessId);
    o += format("        FLAGS              : %s\r\n",
                (s.dwServiceFlags & SERVICE_RUNS_IN_SYSTEM_PROCESS) ? "RUNS_IN_SYSTEM_PROCESS" : "");
  }
  out(o);
}

struct Options {
  std::map<std::string, std::string> values;  // lower-cased "key=" -> value
  bool ok = true;
};

// sc.exe wants "key=" and its value as two arguments ("binPath= C:\x.exe").
Options parse_options(const std::vector<std::string>& args, size_t from) {
  Options o;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a.back() != '=' || i + 1 >= args.size()) {
      o.ok = false;
      return o;
    }
    o.values[winbed::lower_ascii(a)] = args[++i];
  }
  return o;
}

std::optional<DWORD> start_type(const std::string& v) {
  std::string l = winbed::lower_ascii(v);
  if (l == "boot") return SERVICE_BOOT_START;
  if (l == "system") return SERVICE_SYSTEM_START;
  if (l == "auto" || l == "delayed-auto") return SERVICE_AUTO_START;
  if (l == "demand") return SERVICE_DEMAND_START;
  if (l == "disabled") return SERVICE_DISABLED;
  return std::nullopt;
}

int usage(const char* verb) {
  out(format("DESCRIPTION:\r\n        sc.exe stand-in of the test bed; `%s` was given arguments it "
             "does not understand.\r\n",
             verb));
  return 1639;
}

struct Scm {
  SC_HANDLE h = nullptr;
  ~Scm() {
    if (h) CloseServiceHandle(h);
  }
};

bool query_status(SC_HANDLE svc, SERVICE_STATUS_PROCESS& s) {
  DWORD needed = 0;
  return QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s,
                              &needed) != 0;
}

// The restart action of the emulated recovery: the service manager starts the service after
// the delay, from whatever program its command line names by then, unless it runs already.
int bed_restart(const std::wstring& name, DWORD delay_ms) {
  Sleep(delay_ms);
  Scm scm;
  scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm.h) return 1;
  SC_HANDLE svc = OpenServiceW(scm.h, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
  if (!svc) return 1;
  SERVICE_STATUS_PROCESS s{};
  bool start = query_status(svc, s) && s.dwCurrentState == SERVICE_STOPPED;
  if (start) {
    winbed::set_service_dword(name, L"BedRecoveryRestarts", winbed::service_dword(name, L"BedRecoveryRestarts") + 1);
    StartServiceW(svc, 0, nullptr);
  }
  CloseServiceHandle(svc);
  return start ? 0 : 1;
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage(args.empty() ? "" : args[0].c_str());
  std::string verb = winbed::lower_ascii(args[0]);
  const std::string& name = args[1];
  std::wstring wname = winbed::to_wide(name);
  if (verb == "bed-restart" && args.size() == 3)
    return bed_restart(wname, static_cast<DWORD>(std::strtoul(args[2].c_str(), nullptr, 10)));

  Scm scm;
  DWORD scm_access = verb == "create" ? SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT : SC_MANAGER_CONNECT;
  scm.h = OpenSCManagerW(nullptr, nullptr, scm_access);
  if (!scm.h) return fail("OpenSCManager", GetLastError());

  if (verb == "create") {
    Options o = parse_options(args, 2);
    if (!o.ok || !o.values.count("binpath=")) return usage("create");
    DWORD start = SERVICE_DEMAND_START;
    if (o.values.count("start=")) {
      auto t = start_type(o.values["start="]);
      if (!t) return usage("create");
      start = *t;
    }
    std::wstring bin = winbed::to_wide(o.values["binpath="]);
    std::wstring display = o.values.count("displayname=") ? winbed::to_wide(o.values["displayname="]) : wname;
    SC_HANDLE svc = CreateServiceW(scm.h, wname.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                                   bin.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!svc) return fail("CreateService", GetLastError());
    CloseServiceHandle(svc);
    out("[SC] CreateService SUCCESS\r\n");
    return 0;
  }

  struct Verb {
    DWORD access;
    const char* open_label;  // what sc.exe prints before "OpenService FAILED"
  };
  static const std::map<std::string, Verb> kVerbs = {
      {"query", {SERVICE_QUERY_STATUS, "EnumQueryServicesStatus:OpenService"}},
      {"queryex", {SERVICE_QUERY_STATUS, "EnumQueryServicesStatus:OpenService"}},
      {"config", {SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG, "OpenService"}},
      {"failure", {SERVICE_CHANGE_CONFIG | SERVICE_START, "OpenService"}},
      {"qfailure", {SERVICE_QUERY_CONFIG, "OpenService"}},
      {"failureflag", {SERVICE_CHANGE_CONFIG, "OpenService"}},
      {"start", {SERVICE_START | SERVICE_QUERY_STATUS, "StartService: OpenService"}},
      {"stop", {SERVICE_STOP | SERVICE_QUERY_STATUS, "OpenService"}},
      {"delete", {DELETE, "OpenService"}},
  };
  auto it = kVerbs.find(verb);
  if (it == kVerbs.end()) return usage(verb.c_str());
  SC_HANDLE svc = OpenServiceW(scm.h, wname.c_str(), it->second.access);
  if (!svc) return fail(it->second.open_label, GetLastError());
  struct Closer {
    SC_HANDLE h;
    ~Closer() { CloseServiceHandle(h); }
  } closer{svc};

  if (verb == "query" || verb == "queryex") {
    SERVICE_STATUS_PROCESS s{};
    if (!query_status(svc, s)) return fail("QueryServiceStatusEx", GetLastError());
    print_status(name, s, verb == "queryex");
    return 0;
  }
  if (verb == "config") {
    Options o = parse_options(args, 2);
    if (!o.ok || o.values.empty()) return usage("config");
    DWORD start = SERVICE_NO_CHANGE;
    if (o.values.count("start=")) {
      auto t = start_type(o.values["start="]);
      if (!t) return usage("config");
      start = *t;
    }
    std::wstring bin = o.values.count("binpath=") ? winbed::to_wide(o.values["binpath="]) : L"";
    std::wstring display = o.values.count("displayname=") ? winbed::to_wide(o.values["displayname="]) : L"";
    if (!ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE,
                              o.values.count("binpath=") ? bin.c_str() : nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr,
                              o.values.count("displayname=") ? display.c_str() : nullptr))
      return fail("ChangeServiceConfig", GetLastError());
    out("[SC] ChangeServiceConfig SUCCESS\r\n");
    return 0;
  }
  if (verb == "failure") {
    Options o = parse_options(args, 2);
    if (!o.ok || !o.values.count("reset=") || !o.values.count("actions=")) return usage("failure");
    std::vector<SC_ACTION> actions;
    std::string spec = o.values["actions="];
    std::vector<std::string> parts;
    size_t pos = 0;
    while (!spec.empty()) {  // `actions= ""` clears the actions
      size_t slash = spec.find('/', pos);
      parts.push_back(spec.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    if (parts.size() % 2 != 0) return usage("failure");
    for (size_t i = 0; i < parts.size(); i += 2) {
      std::string kind = winbed::lower_ascii(parts[i]);
      SC_ACTION a{};
      if (kind == "restart") a.Type = SC_ACTION_RESTART;
      else if (kind == "run") a.Type = SC_ACTION_RUN_COMMAND;
      else if (kind == "reboot") a.Type = SC_ACTION_REBOOT;
      else if (kind == "" || kind == "none") a.Type = SC_ACTION_NONE;
      else return usage("failure");
      a.Delay = static_cast<DWORD>(std::strtoul(parts[i + 1].c_str(), nullptr, 10));
      actions.push_back(a);
    }
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = static_cast<DWORD>(std::strtoul(o.values["reset="].c_str(), nullptr, 10));
    fa.cActions = static_cast<DWORD>(actions.size());
    fa.lpsaActions = actions.data();
    if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
      return fail("ChangeServiceConfig2", GetLastError());
    winbed::store_failure_actions(wname, winbed::FailureActions{fa.dwResetPeriod, actions});
    out("[SC] ChangeServiceConfig2 SUCCESS\r\n");
    return 0;
  }
  if (verb == "qfailure") {
    // Wine's QueryServiceConfig2 fails for this level (124); the bed answers from where it keeps
    // the actions, in the layout sc.exe prints them.
    winbed::FailureActions fa = winbed::load_failure_actions(wname);
    std::string text = "[SC] QueryServiceConfig2 SUCCESS\r\n\r\nSERVICE_NAME: " + name + "\r\n";
    text += "        RESET_PERIOD (in seconds)    : " + std::to_string(fa.reset_seconds) + "\r\n";
    text += "        REBOOT_MESSAGE               : \r\n        COMMAND_LINE                 : \r\n";
    const char* label = "        FAILURE_ACTIONS              : ";
    for (const SC_ACTION& a : fa.actions) {
      const char* kind = a.Type == SC_ACTION_RESTART ? "RESTART" : a.Type == SC_ACTION_REBOOT ? "REBOOT"
                         : a.Type == SC_ACTION_RUN_COMMAND ? "RUN PROCESS" : "NONE";
      text += std::string(label) + kind + " -- Delay = " + std::to_string(a.Delay) + " milliseconds.\r\n";
      label = "                                       ";
    }
    out(text + "\r\n");
    return 0;
  }
  if (verb == "failureflag") {
    if (args.size() != 3 || (args[2] != "0" && args[2] != "1")) return usage("failureflag");
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    flag.fFailureActionsOnNonCrashFailures = args[2] == "1";
    // Wine 8 rejects this info level; the failure is reported as sc.exe would report it, since
    // the installer ignores the outcome of this run anyway. The flag is kept for the emulated
    // recovery all the same, as Windows would have taken it.
    winbed::set_service_dword(wname, L"FailureActionsOnNonCrashFailures", flag.fFailureActionsOnNonCrashFailures);
    if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
      return fail("ChangeServiceConfig2", GetLastError());
    out("[SC] ChangeServiceConfig2 SUCCESS\r\n");
    return 0;
  }
  if (verb == "start") {
    if (!StartServiceW(svc, 0, nullptr)) return fail("StartService", GetLastError());
    SERVICE_STATUS_PROCESS s{};
    if (query_status(svc, s)) print_status(name, s, true);
    return 0;
  }
  if (verb == "stop") {
    SERVICE_STATUS st{};
    if (!ControlService(svc, SERVICE_CONTROL_STOP, &st)) return fail("ControlService", GetLastError());
    SERVICE_STATUS_PROCESS s{};
    s.dwServiceType = st.dwServiceType;
    s.dwCurrentState = st.dwCurrentState;
    s.dwControlsAccepted = st.dwControlsAccepted;
    s.dwWin32ExitCode = st.dwWin32ExitCode;
    s.dwServiceSpecificExitCode = st.dwServiceSpecificExitCode;
    s.dwCheckPoint = st.dwCheckPoint;
    s.dwWaitHint = st.dwWaitHint;
    print_status(name, s, false);
    return 0;
  }
  if (verb == "delete") {
    if (!DeleteService(svc)) return fail("DeleteService", GetLastError());
    out("[SC] DeleteService SUCCESS\r\n");
    return 0;
  }
  return usage(verb.c_str());
}

}  // namespace

// VARO_BED_SC_HOLD_FILE holds (see winbed::hold_if_asked) the first call of the verb that
// VARO_BED_SC_HOLD_VERB names, and only that one: the marker file stays once it is released.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args = winbed::utf8_args(argc, argv);
  wchar_t verb[64];
  DWORD n = GetEnvironmentVariableW(L"VARO_BED_SC_HOLD_VERB", verb, 64);
  if (n > 0 && n < 64 && !args.empty() && winbed::iequals(args[0], winbed::to_utf8(verb))) {
    wchar_t hold[MAX_PATH];
    DWORD h = GetEnvironmentVariableW(L"VARO_BED_SC_HOLD_FILE", hold, MAX_PATH);
    if (h > 0 && h < MAX_PATH && GetFileAttributesW(hold) == INVALID_FILE_ATTRIBUTES)
      winbed::hold_if_asked(L"VARO_BED_SC_HOLD_FILE");
  }
  return run(args);
}
