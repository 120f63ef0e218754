// taskkill.exe stand-in: /F with /PID n or /IM name, optionally /T for the whole tree (children
// first), with Windows' English messages and exit codes.
//
// Formats (genuine taskkill output):
// - "SUCCESS: The process with PID 3772 has been terminated.":
//   shubhangi-singh21/Operating-Systems, Windows/Process_Utilization.sh (pasted console output)
// - /T, children first, every line naming the parent: an nginx set-up guide pasted
//   "taskkill /pid 12976 /f /t" answering "SUCCESS: The process with PID 13800 (child process of
//   PID 12976) has been terminated." then "SUCCESS: The process with PID 12976 (child process of
//   PID 11572) has been terminated." (found with the code search)
// - "ERROR: The process with PID 6924 (child process of PID 6736) could not be terminated." +
//   "Reason: There is no running instance of the task." (a Node tree-kill helper's comment)
// - "ERROR: The process \"22524\" not found." on standard error with exit code 128:
//   https://github.com/ayedo/tcpkiller/issues/3 (39 bytes of output for that PID, CR LF
//   included) and https://github.com/buildbot/buildbot/issues/6140 (exit status 128)
// - /IM: "SUCCESS: The process \"x.exe\" with PID n has been terminated." and
//   "ERROR: The process \"x.exe\" not found." (the bed's reset uses /PID only).
//
// Wine keeps a service RUNNING with a dead PID when its process is terminated, where Windows
// would mark it STOPPED. So before ending a process that runs a service, the service manager is
// asked to stop that service (and the test agent's bed control ends it if it ignores stops).
// On Windows the service's process ended without reporting STOPPED, which is a failure for the
// service's recovery actions: the bed's emulation of them is told so (common/winbed.h).
#include "../common/winbed.h"

#include <tlhelp32.h>

#include <map>
#include <set>

using winbed::format;

namespace {

struct Proc {
  DWORD pid, parent;
  std::string image;
  FILETIME created;
};

std::map<DWORD, Proc> snapshot() {
  std::map<DWORD, Proc> procs;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return procs;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    std::string image = winbed::to_utf8(pe.szExeFile);
    if (size_t slash = image.find_last_of("\\/"); slash != std::string::npos) image = image.substr(slash + 1);
    Proc p{pe.th32ProcessID, pe.th32ParentProcessID, image, {}};
    if (HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid)) {
      FILETIME a, b, c;
      GetProcessTimes(h, &p.created, &a, &b, &c);
      CloseHandle(h);
    }
    procs[p.pid] = p;
  }
  CloseHandle(snap);
  return procs;
}

bool alive(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

bool wait_gone(DWORD pid, DWORD ms) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  bool gone = WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

// Returns the name of the service the process ran, if any.
std::wstring stop_owning_service(DWORD pid) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (!scm) return {};
  std::wstring name = winbed::service_of_pid(scm, pid);
  if (!name.empty()) {
    if (SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_USER_DEFINED_CONTROL)) {
      SERVICE_STATUS st{};
      bool asked = ControlService(svc, SERVICE_CONTROL_STOP, &st) != 0;
      if (!asked || !wait_gone(pid, 3000)) ControlService(svc, winbed::kBedControlDie, &st);
      wait_gone(pid, 3000);
      CloseServiceHandle(svc);
    }
  }
  CloseServiceHandle(scm);
  return name;
}

// Returns 0 or the Win32 error of TerminateProcess.
DWORD end_process(DWORD pid) {
  std::wstring service = stop_owning_service(pid);
  if (!service.empty()) winbed::queue_recovery(service, true);
  if (!alive(pid)) return 0;
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!h) return GetLastError();
  DWORD rc = TerminateProcess(h, 1) ? 0 : GetLastError();
  if (rc == 0) WaitForSingleObject(h, 5000);
  CloseHandle(h);
  return rc;
}

// Children are those whose parent PID is `root` and that started after it (PIDs are reused).
// taskkill itself is left out when it belongs to the tree it ends (its caller's tree), so that
// it lives to end the rest and report.
void collect_tree(const std::map<DWORD, Proc>& procs, DWORD root, std::vector<DWORD>& order, std::set<DWORD>& seen) {
  if (root == GetCurrentProcessId() || !seen.insert(root).second) return;
  auto self = procs.find(root);
  for (const auto& [pid, p] : procs) {
    if (p.parent != root || pid == root) continue;
    if (self != procs.end() && CompareFileTime(&p.created, &self->second.created) < 0) continue;
    collect_tree(procs, pid, order, seen);
  }
  order.push_back(root);
}

int usage() {
  winbed::err("ERROR: Invalid argument/option - the taskkill stand-in of the test bed knows only "
              "/F, /T, /PID n and /IM name.\r\nType \"TASKKILL /?\" for usage.\r\n");
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args = winbed::utf8_args(argc, argv);
  bool tree = false;
  std::vector<std::string> pids, images;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = winbed::lower_ascii(args[i]);
    if (a == "/f") continue;
    if (a == "/t") tree = true;
    else if (a == "/pid" && i + 1 < args.size()) pids.push_back(args[++i]);
    else if (a == "/im" && i + 1 < args.size()) images.push_back(args[++i]);
    else return usage();
  }
  if (pids.empty() && images.empty()) return usage();

  std::map<DWORD, Proc> procs = snapshot();
  std::vector<std::pair<DWORD, std::string>> roots;  // pid, how the user named it
  std::string out, err;
  bool any_missing = false;
  for (const std::string& text : pids) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || !procs.count(static_cast<DWORD>(pid))) {
      err += format("ERROR: The process \"%s\" not found.\r\n", text.c_str());
      any_missing = true;
      continue;
    }
    roots.push_back({static_cast<DWORD>(pid), ""});
  }
  for (const std::string& image : images) {
    bool found = false;
    for (const auto& [pid, p] : procs)
      if (winbed::iequals(p.image, image) && pid != GetCurrentProcessId()) {
        roots.push_back({pid, p.image});
        found = true;
      }
    if (!found) {
      err += format("ERROR: The process \"%s\" not found.\r\n", image.c_str());
      any_missing = true;
    }
  }

  bool any_failed = false;
  std::set<DWORD> done;
  for (const auto& [root, image] : roots) {
    std::vector<DWORD> order;
    std::set<DWORD> seen;
    if (tree) collect_tree(procs, root, order, seen);
    else order.push_back(root);
    for (DWORD pid : order) {
      if (!done.insert(pid).second) continue;
      DWORD rc = end_process(pid);
      const Proc& p = procs[pid];
      if (rc != 0) {
        err += tree ? format("ERROR: The process with PID %lu (child process of PID %lu) could not be terminated.\r\n"
                             "Reason: %s\r\n", pid, p.parent, rc == 5 ? "Access is denied." : "There is no running instance of the task.")
                    : format("ERROR: The process with PID %lu could not be terminated.\r\nReason: %s\r\n", pid,
                             rc == 5 ? "Access is denied." : "There is no running instance of the task.");
        any_failed = true;
      } else if (tree) {
        out += format("SUCCESS: The process with PID %lu (child process of PID %lu) has been terminated.\r\n", pid,
                      p.parent);
      } else if (!image.empty()) {
        out += format("SUCCESS: The process \"%s\" with PID %lu has been terminated.\r\n", image.c_str(), pid);
      } else {
        out += format("SUCCESS: The process with PID %lu has been terminated.\r\n", pid);
      }
    }
  }
  winbed::out(out);
  winbed::err(err);
  if (any_failed) return 1;
  if (any_missing) return 128;
  return 0;
}
