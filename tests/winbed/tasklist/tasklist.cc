// tasklist.exe stand-in: the process list from a ToolHelp snapshot, optionally filtered with
// /FI "IMAGENAME eq NAME" (case-insensitive, as Windows compares image names), in the table or
// CSV form, with or without the header (/NH).
//
// Formats (genuine tasklist output, as found with the code search over public repositories):
// - table: a PowerShell session pasted in a project's notes, `tasklist /fi "imagename eq
//   node.exe"`, shows the header "Image Name                     PID Session Name        Session#
//   Mem Usage", the ruler "========================= ======== ================ =========== ============"
//   and rows "node.exe                     11712 Console                    1     23,636 K";
//   the output starts with an empty line.
// - CSV rows "\"Spotify.exe\",\"21824\",\"Console\",\"1\",\"124,928 K\"" (a Go test fixture of a
//   status-bar tool) and "\"explorer.exe\",\"5432\",\"Console\",\"1\",..." (a TypeScript test).
// - nothing matched: "INFO: No tasks are running which match the specified criteria." with CR LF,
//   exit code 0 (the same fixtures, and a Rust test that feeds it with "\r\n").
#include "../common/winbed.h"

#include <psapi.h>
#include <tlhelp32.h>

using winbed::format;

namespace {

struct Row {
  std::string image;
  DWORD pid;
  std::string session_name;
  DWORD session;
  std::string mem;
};

std::string thousands(unsigned long long v) {
  std::string digits = std::to_string(v), o;
  int n = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (n && n % 3 == 0) o.insert(o.begin(), ',');
    o.insert(o.begin(), *it);
    ++n;
  }
  return o;
}

std::string mem_usage(DWORD pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  unsigned long long kb = 0;
  if (p) {
    PROCESS_MEMORY_COUNTERS c{};
    if (GetProcessMemoryInfo(p, &c, sizeof c)) kb = c.WorkingSetSize / 1024;
    CloseHandle(p);
  }
  return thousands(kb) + " K";
}

std::string pad_right(std::string s, size_t w) {
  if (s.size() > w) s.resize(w);
  return s + std::string(w - s.size(), ' ');
}
std::string pad_left(const std::string& s, size_t w) {
  return s.size() >= w ? s : std::string(w - s.size(), ' ') + s;
}

int bad_syntax() {
  winbed::err("ERROR: Invalid argument/option - the tasklist stand-in of the test bed knows only "
              "/FI \"IMAGENAME eq NAME\", /NH and /FO TABLE|CSV.\r\nType \"TASKLIST /?\" for usage.\r\n");
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args = winbed::utf8_args(argc, argv);
  std::string image_filter;
  bool no_header = false, csv = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = winbed::lower_ascii(args[i]);
    if (a == "/nh") {
      no_header = true;
    } else if (a == "/fo" && i + 1 < args.size()) {
      std::string f = winbed::lower_ascii(args[++i]);
      if (f == "csv") csv = true;
      else if (f != "table") return bad_syntax();
    } else if (a == "/fi" && i + 1 < args.size()) {
      std::string f = args[++i];
      std::string lf = winbed::lower_ascii(f);
      const std::string prefix = "imagename eq ";
      if (lf.rfind(prefix, 0) != 0) return bad_syntax();
      image_filter = f.substr(prefix.size());
    } else {
      return bad_syntax();
    }
  }

  std::vector<Row> rows;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    winbed::err(format("ERROR: CreateToolhelp32Snapshot failed (%lu).\r\n", GetLastError()));
    return 1;
  }
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    std::string image = winbed::to_utf8(pe.szExeFile);
    // Wine may give a full path here; Windows gives the file name.
    if (size_t slash = image.find_last_of("\\/"); slash != std::string::npos) image = image.substr(slash + 1);
    if (!image_filter.empty() && !winbed::iequals(image, image_filter)) continue;
    DWORD session = 0;
    ProcessIdToSessionId(pe.th32ProcessID, &session);
    rows.push_back({image, pe.th32ProcessID, session == 0 ? "Services" : "Console", session,
                    mem_usage(pe.th32ProcessID)});
  }
  CloseHandle(snap);

  if (rows.empty()) {
    winbed::out("INFO: No tasks are running which match the specified criteria.\r\n");
    return 0;
  }
  std::string o;
  if (csv) {
    if (!no_header) o += "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n";
    for (const Row& r : rows)
      o += format("\"%s\",\"%lu\",\"%s\",\"%lu\",\"%s\"\r\n", r.image.c_str(), r.pid, r.session_name.c_str(),
                  r.session, r.mem.c_str());
  } else {
    o += "\r\n";
    if (!no_header) {
      o += "Image Name                     PID Session Name        Session#    Mem Usage\r\n";
      o += "========================= ======== ================ =========== ============\r\n";
    }
    for (const Row& r : rows)
      o += pad_right(r.image, 25) + " " + pad_left(std::to_string(r.pid), 8) + " " + pad_right(r.session_name, 16) +
           " " + pad_left(std::to_string(r.session), 11) + " " + pad_left(r.mem, 12) + "\r\n";
  }
  winbed::out(o);
  return 0;
}
