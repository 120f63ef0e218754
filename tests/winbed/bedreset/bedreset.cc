// bedreset.exe: puts the prefix back to "agent never installed" in one process, which is much
// quicker under Wine than a run of sc, tasklist, taskkill and reg each.
//   bedreset --service NAME --run-value VALUE --keep IMAGE...
// Stops (or ends) and deletes the service, ends every process whose image is not kept, and
// deletes the value under HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run. Prints one line
// per action taken; exit code 0, or 1 when the service could not be deleted.
#include "../common/winbed.h"

#include <tlhelp32.h>

#include <set>

using winbed::format;

namespace {

bool query(SC_HANDLE svc, SERVICE_STATUS_PROCESS& s) {
  DWORD needed = 0;
  return QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed) != 0;
}

bool wait_stopped(SC_HANDLE svc, DWORD ms) {
  ULONGLONG deadline = GetTickCount64() + ms;
  SERVICE_STATUS_PROCESS s{};
  while (query(svc, s) && s.dwCurrentState != SERVICE_STOPPED) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(100);
  }
  return true;
}

void terminate(DWORD pid) {
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
    TerminateProcess(h, 1);
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
  }
}

bool remove_service(const std::wstring& name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return false;
  SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS);
  if (!svc) {
    CloseServiceHandle(scm);
    return true;
  }
  SERVICE_STATUS_PROCESS s{};
  if (query(svc, s) && s.dwCurrentState != SERVICE_STOPPED) {
    SERVICE_STATUS st{};
    bool asked = ControlService(svc, SERVICE_CONTROL_STOP, &st) != 0;
    winbed::out(format("stop service: %s\n", asked ? "asked" : "refused"));
    if (!asked || !wait_stopped(svc, 5000)) {
      ControlService(svc, winbed::kBedControlDie, &st);
      if (!wait_stopped(svc, 3000) && query(svc, s) && s.dwProcessId) terminate(s.dwProcessId);
    }
  }
  bool deleted = DeleteService(svc) || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
  CloseServiceHandle(svc);
  winbed::out(format("delete service: %s\n", deleted ? "ok" : "failed"));
  // Deletion completes once every handle is closed; wait for the name to be free again.
  for (int i = 0; i < 100; ++i) {
    SC_HANDLE again = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS);
    if (!again) break;
    CloseServiceHandle(again);
    Sleep(100);
  }
  CloseServiceHandle(scm);
  return deleted;
}

void end_processes(const std::set<std::string>& keep) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  std::vector<std::pair<DWORD, std::string>> victims;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    std::string image = winbed::to_utf8(pe.szExeFile);
    if (size_t slash = image.find_last_of("\\/"); slash != std::string::npos) image = image.substr(slash + 1);
    if (pe.th32ProcessID == GetCurrentProcessId() || pe.th32ProcessID == 0 || keep.count(winbed::lower_ascii(image)))
      continue;
    victims.push_back({pe.th32ProcessID, image});
  }
  CloseHandle(snap);
  for (const auto& [pid, image] : victims) {
    terminate(pid);
    winbed::out(format("ended %s %lu\n", image.c_str(), pid));
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args = winbed::utf8_args(argc, argv);
  std::string service, run_value;
  std::set<std::string> keep;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--service") service = args[i + 1];
    else if (args[i] == "--run-value") run_value = args[i + 1];
    else if (args[i] == "--keep") keep.insert(winbed::lower_ascii(args[i + 1]));
  }
  bool ok = service.empty() || remove_service(winbed::to_wide(service));
  end_processes(keep);
  if (!run_value.empty()) {
    LSTATUS st = RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
                                    winbed::to_wide(run_value).c_str());
    winbed::out(format("delete run value: %ld\n", static_cast<long>(st)));
  }
  return ok ? 0 : 1;
}
