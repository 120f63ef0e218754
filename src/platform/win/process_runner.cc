// Running the Windows tools as child processes: program lookup, CreateProcessW with the quoted
// command line, NUL as standard input and both output pipes drained at once.
#include <mutex>
#include <thread>

#include "core/child_start.h"
#include "core/command_line.h"
#include "platform/win/win_system.h"

namespace varo::win {

namespace {

std::string directory_from(UINT (*get)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH + 1];
  UINT n = get(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  return from_wide(std::wstring_view(buffer, n));
}

bool is_file(const std::string& path) {
  DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string system_directory() { return directory_from(&GetSystemDirectoryW); }

// The Windows tools come from their system folder alone: a Downloads folder, the current
// directory or a PATH entry the user can write may hold a planted sc.exe, and what the
// installer starts runs elevated. Other bare names: the system directories first, then PATH,
// never the own or the current folder.
Result<std::string> find_program(std::string_view program, const std::optional<std::string>& path_variable) {
  std::string system = system_directory();
  if (system.empty()) return fail(error_text(GetLastError()));
  std::vector<std::string> dirs;
  if (auto tool_dir = system_tool_dir(program, system)) {
    dirs.push_back(*tool_dir);
  } else {
    dirs.push_back(system);
    if (std::string windows = directory_from(&GetWindowsDirectoryW); !windows.empty()) dirs.push_back(windows);
    if (path_variable)
      for (std::string& dir : split_search_path(*path_variable)) dirs.push_back(std::move(dir));
  }
  auto found = resolve_program(program, dirs, is_file);
  if (!found) return fail("program not found");
  return *found;
}

// The installer's environment with the current-directory search switched off for the child's
// own searches (cmd.exe reads it for every command it looks up), as a Unicode block.
Result<std::wstring> child_environment() {
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return fail(error_text(GetLastError()));
  std::vector<std::string> entries;
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) entries.push_back(from_wide(entry));
  FreeEnvironmentStringsW(block);
  std::wstring out;
  for (const std::string& entry : environment_with(std::move(entries), kNoCurrentDirectorySearch, "1")) {
    out += to_wide(entry);
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// Inheritable handles exist only between pipe creation and CreateProcessW; runs from two
// threads must not pass each other's pipe ends to their children, or a pipe would never close.
std::mutex& start_lock() {
  static std::mutex lock;
  return lock;
}

struct Child {
  ScopedKernelHandle process;
  ScopedKernelHandle thread;
};

// `path` is the program as find_program found it; `program` is what the caller wrote, the
// command line's first word.
Result<Child> create_process(const std::string& path, std::string_view program, const std::vector<std::string>& args,
                             uint32_t flags, HANDLE in, HANDLE out, HANDLE err) {
  std::wstring application = to_wide(path);
  std::wstring command_line = to_wide(build_command_line(program, args));
  // Every child starts in the system directory: whatever it looks up relative to its current
  // directory (cmd.exe's commands, DLLs of programs that search there) comes from there.
  std::wstring directory = to_wide(system_directory());
  auto environment = child_environment();
  if (!environment) return fail(environment.error());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  // Process creation can fail with ERROR_INTERNAL_ERROR when the system is briefly short of
  // resources (seen under load on Wine). No child exists after such a failure, so one more
  // attempt cannot run anything twice.
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       flags | CREATE_UNICODE_ENVIRONMENT, environment->data(), directory.c_str(), &startup,
                       &info))
      break;
    DWORD code = GetLastError();
    if (code != ERROR_INTERNAL_ERROR || attempt == 3) return fail(error_text(code));
    Sleep(100);
  }
  Child child;
  child.process.reset(info.hProcess);
  child.thread.reset(info.hThread);
  return child;
}

struct Pipe {
  ScopedKernelHandle read;   // ours, not inheritable
  ScopedKernelHandle write;  // the child's
};

Result<Pipe> make_pipe() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Pipe pipe;
  if (!CreatePipe(pipe.read.receive(), pipe.write.receive(), &inherit, 0))
    return fail(error_text(GetLastError()));
  if (!SetHandleInformation(pipe.read.get(), HANDLE_FLAG_INHERIT, 0)) return fail(error_text(GetLastError()));
  return pipe;
}

struct Drain {
  explicit Drain(HANDLE read_end) : pipe(read_end) {}
  HANDLE pipe;
  std::string bytes;
  DWORD error = 0;

  void run() {
    char buffer[64 * 1024];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) {
        DWORD code = GetLastError();
        // The child and every process holding its end have closed it: end of data.
        if (code != ERROR_BROKEN_PIPE) error = code;
        return;
      }
      // A zero-byte read is a zero-byte write by the child, not the end.
      bytes.append(buffer, n);
    }
  }
};

}  // namespace

Result<CommandOutput> WinProcesses::run_command(std::string_view program, const std::vector<std::string>& args,
                                                uint32_t flags) {
  auto path = find_program(program, host_.env("PATH"));
  if (!path) return fail(path.error());
  Pipe out, err;
  ScopedKernelHandle nul;
  Child child;
  {
    std::lock_guard lock(start_lock());
    auto out_pipe = make_pipe();
    if (!out_pipe) return fail(out_pipe.error());
    out = std::move(*out_pipe);
    auto err_pipe = make_pipe();
    if (!err_pipe) return fail(err_pipe.error());
    err = std::move(*err_pipe);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    nul.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul) return fail(error_text(GetLastError()));
    auto started = create_process(*path, program, args, flags, nul.get(), out.write.get(), err.write.get());
    // Our copies of the child's ends go now, so that the pipes report the end once the child
    // (and whatever inherited them from it) has closed them.
    out.write.reset();
    err.write.reset();
    nul.reset();
    if (!started) return fail(started.error());
    child = std::move(*started);
  }
  child.thread.reset();

  // One reader per pipe: a child that fills standard error while we wait on standard output
  // must not stall.
  Drain out_drain{out.read.get()}, err_drain{err.read.get()};
  std::thread err_reader;
  try {
    err_reader = std::thread([&err_drain] { err_drain.run(); });
  } catch (const std::system_error&) {
    return fail(error_text(ERROR_NOT_ENOUGH_MEMORY));
  }
  out_drain.run();
  err_reader.join();
  if (out_drain.error) return fail(error_text(out_drain.error));
  if (err_drain.error) return fail(error_text(err_drain.error));

  if (WaitForSingleObject(child.process.get(), INFINITE) != WAIT_OBJECT_0) return fail(error_text(GetLastError()));
  DWORD code = 0;
  if (!GetExitCodeProcess(child.process.get(), &code)) return fail(error_text(GetLastError()));
  return CommandOutput{code, std::move(out_drain.bytes), std::move(err_drain.bytes)};
}

Status WinProcesses::spawn_command(std::string_view program, const std::vector<std::string>& args,
                                   uint32_t flags) {
  auto path = find_program(program, host_.env("PATH"));
  if (!path) return fail(path.error());
  std::lock_guard lock(start_lock());
  auto started = create_process(*path, program, args, flags, GetStdHandle(STD_INPUT_HANDLE),
                                GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE));
  if (!started) return fail(started.error());
  return {};
}

}  // namespace varo::win
