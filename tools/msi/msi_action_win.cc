// varo-msi-action.dll: the deferred custom action of varo-agent.msi. It runs the installer the
// package placed, under the Windows Installer's own account (LocalSystem), with the settings the
// package was given, keeps the installer's result line in the package's log and gives its
// outcome to the Windows Installer, which rolls the package back on a failure.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <memory>
#include <string>

#include "core/command_line.h"
#include "msi/msi_action.h"
#include "platform/win/win_system.h"

namespace {

std::wstring property(MSIHANDLE install, const wchar_t* name) {
  wchar_t none[1] = L"";
  DWORD size = 0;
  UINT rc = MsiGetPropertyW(install, name, none, &size);
  if (rc != ERROR_MORE_DATA && rc != ERROR_SUCCESS) return {};
  std::wstring value(size + 1, L'\0');
  size += 1;
  if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return value;
}

// The text goes in as a field, never as the template: brackets in it are not formatted.
void log_line(MSIHANDLE install, const std::string& text) {
  PMSIHANDLE record = MsiCreateRecord(1);
  MsiRecordSetStringW(record, 0, L"varo-installer: [1]");
  MsiRecordSetStringW(record, 1, varo::win::to_wide(text).c_str());
  MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

struct Finished {
  DWORD status = 0;
  std::string output;
};

// Runs the installer with both of its streams in one pipe, which is the only handle it inherits,
// and waits for it: the package must not go on before the agent is in place or rolled back.
bool run_installer(const varo::msi::InstallerRun& run, Finished& finished, std::string& why) {
  auto failed = [&](std::string text) {
    why = std::move(text);
    return false;
  };
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle read_end, write_end, null_in;
  if (!CreatePipe(&read_end.h, &write_end.h, &inherit, 0)) return failed("no pipe for the installer's output");
  SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
  null_in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE inherited[2] = {write_end.h, null_in.h};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto storage = std::make_unique<char[]>(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                 nullptr, nullptr))
    return failed("no handle list for the installer");
  STARTUPINFOEXW start{};
  start.StartupInfo.cb = sizeof start;
  start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  start.StartupInfo.hStdInput = null_in.h;
  start.StartupInfo.hStdOutput = write_end.h;
  start.StartupInfo.hStdError = write_end.h;
  std::wstring command = varo::win::to_wide(varo::build_command_line(run.program, run.args));
  std::wstring program = varo::win::to_wide(run.program);
  wchar_t system_dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                n > 0 && n < MAX_PATH ? system_dir : nullptr, &start.StartupInfo, &process);
  DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) return failed("cannot start " + run.program + " (os error " + std::to_string(start_error) + ")");
  Handle process_handle{process.hProcess}, thread{process.hThread};
  CloseHandle(write_end.h);
  write_end.h = nullptr;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end.h, buffer, sizeof buffer, &got, nullptr) && got > 0) finished.output.append(buffer, got);
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &finished.status);
  return true;
}

}  // namespace

// Immediate, once the deferred actions have taken their data, and again when the package ends:
// the key leaves the package's properties, so no log can list it, whatever it hides (Windows
// masks MsiHiddenProperties; Wine's Windows Installer lists every property at the end).
extern "C" __declspec(dllexport) UINT __stdcall ForgetVaroSecrets(MSIHANDLE install) {
  for (const wchar_t* name : {L"CODE", L"VaroRunInstaller", L"CustomActionData"}) MsiSetPropertyW(install, name, L"");
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall RunVaroInstaller(MSIHANDLE install) {
  auto run = varo::msi::installer_run_from(varo::win::from_wide(property(install, L"CustomActionData")));
  if (!run) {
    log_line(install, "the package's action data is not understood; nothing was run");
    return varo::msi::msi_result_of(1);
  }
  Finished finished;
  std::string why;
  if (!run_installer(*run, finished, why)) {
    log_line(install, why);
    return varo::msi::msi_result_of(1);
  }
  std::string result = varo::msi::result_line_of(finished.output);
  log_line(install, result.empty() ? "(no result line)" : result);
  log_line(install, "exit status " + std::to_string(finished.status));
  return varo::msi::msi_result_of(static_cast<int>(finished.status));
}
