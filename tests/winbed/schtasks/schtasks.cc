// schtasks.exe stand-in: Wine's own cannot create a task from XML nor run one. Knows the three
// verbs the installer uses, with the real tool's English messages and exit codes:
//   /Create /TN NAME /XML FILE /F   keeps the definition (UTF-16 LE task XML) as the task
//   /Run /TN NAME                   starts the task's Exec action (Command, Arguments with
//                                   environment variables expanded) without waiting, as the
//                                   Task Scheduler does
//   /Delete /TN NAME /F             removes the task
//   /Query /TN NAME                 exit 0 when the task exists
// VARO_BED_SCHTASKS_HOLD_FILE, when set, names a file the stand-in waits for before it does
// anything, once it has created "<that file>.waiting": a test cuts the installer off at this call
// on that signal, however slow the machine is, never on a timer.
// Tasks are kept where Windows keeps them, %SystemRoot%\System32\Tasks\NAME, as the XML given.
// Everything runs as the caller under Wine: who may run a task (its security descriptor) and
// that it runs as SYSTEM are not modelled here but in the native tests' fake Windows.
#include "../common/winbed.h"

using winbed::format;

namespace {

std::wstring task_path(const std::string& name) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  std::wstring tasks = std::wstring(dir, n) + L"\\Tasks";
  CreateDirectoryW(tasks.c_str(), nullptr);
  return tasks + L"\\" + winbed::to_wide(name);
}

bool read_all(const std::wstring& path, std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
  CloseHandle(h);
  return true;
}

bool write_all(const std::wstring& path, std::string_view bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
  CloseHandle(h);
  return ok;
}

// Task XML as Windows reads it: UTF-16 LE with a byte order mark.
bool utf16_xml(const std::string& bytes, std::string& text) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xFE)
    return false;
  std::wstring wide((bytes.size() - 2) / 2, L'\0');
  memcpy(wide.data(), bytes.data() + 2, wide.size() * 2);
  text = winbed::to_utf8(wide);
  return true;
}

std::string element(const std::string& xml, const std::string& tag) {
  size_t open = xml.find("<" + tag + ">");
  size_t close = xml.find("</" + tag + ">");
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  std::string value = xml.substr(open + tag.size() + 2, close - open - tag.size() - 2);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    static const std::pair<const char*, char> kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    bool replaced = false;
    for (auto [entity, c] : kEntities)
      if (value.compare(i, strlen(entity), entity) == 0) {
        out += c;
        i += strlen(entity) - 1;
        replaced = true;
        break;
      }
    if (!replaced) out += value[i];
  }
  return out;
}

std::wstring expanded(const std::string& text) {
  std::wstring wide = winbed::to_wide(text);
  wchar_t buf[4096];
  DWORD n = ExpandEnvironmentStringsW(wide.c_str(), buf, 4096);
  return n > 0 && n <= 4096 ? std::wstring(buf) : wide;
}

int fail(const std::string& text) {
  winbed::err("ERROR: " + text + "\r\n");
  return 1;
}

int run(const std::vector<std::string>& args) {
  std::string verb, name, xml_file;
  bool force = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = winbed::lower_ascii(args[i]);
    if ((a == "/create" || a == "/run" || a == "/delete" || a == "/query") && verb.empty()) verb = a;
    else if (a == "/tn" && i + 1 < args.size()) name = args[++i];
    else if (a == "/xml" && i + 1 < args.size()) xml_file = args[++i];
    else if (a == "/f") force = true;
    else return fail("Invalid argument/option - '" + args[i] + "'.\r\nType \"SCHTASKS /?\" for usage.");
  }
  if (verb.empty() || name.empty()) return fail("Invalid syntax.\r\nType \"SCHTASKS /?\" for usage.");
  const std::wstring path = task_path(name);
  const bool exists = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;

  if (verb == "/create") {
    std::string bytes, xml;
    if (xml_file.empty()) return fail("Invalid syntax. Mandatory option '/xml' is missing.");
    if (!read_all(winbed::to_wide(xml_file), bytes)) return fail("The system cannot find the file specified.");
    if (!utf16_xml(bytes, xml) || element(xml, "Command").empty())
      return fail("The task XML is malformed.\r\n(1,1)::ERROR: incorrect document syntax");
    if (exists && !force) return fail("Cannot create a file when that file already exists.");
    if (!write_all(path, bytes)) return fail("Access is denied.");
    winbed::out(format("SUCCESS: The scheduled task \"%s\" has successfully been created.\r\n", name.c_str()));
    return 0;
  }
  if (!exists) return fail("The system cannot find the file specified.");
  if (verb == "/query") {
    winbed::out(format("\r\nFolder: \\\r\nTaskName  %s\r\n", name.c_str()));
    return 0;
  }
  if (verb == "/delete") {
    if (!force) return fail("this stand-in deletes only with /F");
    if (!DeleteFileW(path.c_str())) return fail("Access is denied.");
    winbed::out(format("SUCCESS: The scheduled task \"%s\" was successfully deleted.\r\n", name.c_str()));
    return 0;
  }
  // /run
  std::string bytes, xml;
  if (!read_all(path, bytes) || !utf16_xml(bytes, xml)) return fail("The task image is corrupt or has been tampered with.");
  std::wstring command = L"\"" + expanded(element(xml, "Command")) + L"\" " + expanded(element(xml, "Arguments"));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return fail(format("The task could not start (error %lu).", GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  winbed::out(format("SUCCESS: Attempted to run the scheduled task \"%s\".\r\n", name.c_str()));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  winbed::hold_if_asked(L"VARO_BED_SCHTASKS_HOLD_FILE");
  return run(winbed::utf8_args(argc, argv));
}
