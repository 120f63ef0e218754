#include <shlobj.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <map>

#include "core/command_line.h"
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

ElevatedRun WinHost::run_elevated(std::string_view exe_path, const std::vector<std::string>& args,
                                  bool wait) {
  std::wstring exe = to_wide(exe_path);
  std::string line;
  for (const std::string& arg : args) line += (line.empty() ? "" : " ") + quote_argument(arg);
  std::wstring parameters = to_wide(line);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = exe.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return ElevatedRun{GetLastError(), 0};
  ScopedKernelHandle process(info.hProcess);
  if (!wait) return ElevatedRun{std::nullopt, 0};
  // No process handle means the shell handed the request to a running instance: nothing of
  // ours to wait for, and no status to report.
  if (!process) return ElevatedRun{ERROR_INVALID_HANDLE, 0};
  DWORD code = 0;
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.get(), &code))
    return ElevatedRun{GetLastError(), 0};
  return ElevatedRun{std::nullopt, code};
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

namespace {

struct ProcessEntry {
  DWORD parent = 0;
  FILETIME created{};
  bool has_time = false;
};

std::map<DWORD, ProcessEntry> process_table() {
  std::map<DWORD, ProcessEntry> table;
  ScopedKernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return table;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok; ok = Process32NextW(snapshot.get(), &entry)) {
    ProcessEntry& e = table[entry.th32ProcessID];
    e.parent = entry.th32ParentProcessID;
    ScopedKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    FILETIME exited, kernel, user;
    if (process && GetProcessTimes(process.get(), &e.created, &exited, &kernel, &user)) e.has_time = true;
  }
  return table;
}

}  // namespace

std::vector<uint32_t> WinHost::ancestor_process_ids() {
  // Parent ids are not kept up to date: once a parent ends, its id may belong to a newer
  // process, which is no ancestor. A parent must have started before its child.
  std::map<DWORD, ProcessEntry> table = process_table();
  std::vector<uint32_t> chain;
  DWORD current = GetCurrentProcessId();
  for (size_t depth = 0; depth < 64; ++depth) {
    auto child = table.find(current);
    if (child == table.end()) break;
    auto parent = table.find(child->second.parent);
    if (parent == table.end() || parent->first == current || parent->first == 0) break;
    if (child->second.has_time && parent->second.has_time &&
        CompareFileTime(&parent->second.created, &child->second.created) > 0)
      break;
    chain.push_back(parent->first);
    current = parent->first;
  }
  return chain;
}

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

Result<std::string> WinHost::program_data_directory() {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path);
  ScopedCoTaskMemory<PWSTR> owned(path);
  if (FAILED(hr)) return fail("the ProgramData folder: " + error_text(static_cast<DWORD>(hr)));
  return from_wide(path);
}

void WinHost::write_stdout(std::string_view text) { write_std(STD_OUTPUT_HANDLE, text); }
void WinHost::write_stderr(std::string_view text) { write_std(STD_ERROR_HANDLE, text); }

}  // namespace varo::win
