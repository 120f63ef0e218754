// A fake Windows for the native tests: in-memory files keyed by Windows paths (case-insensitive)
// with injectable faults, scripted commands, scripted HTTP, a virtual clock and a host whose
// output is captured. Keep it as simple as the tests need.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ports.h"

namespace varo::testing {

// exit_process() throws this so a test can observe an ended "process".
struct FakeExit {
  int status;
};

struct RecordedCommand {
  std::string program;
  std::vector<std::string> args;
  uint32_t flags = 0;
  bool spawned = false;
};

struct FileFault {
  // Copies onto / renames onto / writes to this path fail until the virtual clock reaches it.
  std::optional<std::chrono::nanoseconds> locked_until;
  bool copy_denied = false;    // copies onto the path always fail
  bool rename_denied = false;  // renames from or onto the path always fail
  bool delete_denied = false;
  bool write_denied = false;   // write_file / open_append onto the path fail
  bool read_denied = false;
  bool security_denied = false;  // restrict_to_administrators fails
  // Writes through create_file() fail once the file would grow past this size (a full disk).
  std::optional<size_t> space_left;
  // Writes through create_file() succeed and keep nothing: a huge download without the memory.
  bool discard_writes = false;
  // Hard links to or at the path fail, as on a volume without them.
  bool link_denied = false;
};

class FakeWindows : public Processes, public Files, public Http, public Clock, public Host, public CodeSigning,
                    public Registry {
 public:
  FakeWindows();

  System system() { return System{*this, *this, *this, *this, *this, *this, *this}; }

  // ---- files
  std::map<std::string, std::string> files;  // key: lower-cased path, see key()
  std::map<std::string, std::string> display_names;
  std::set<std::string> directories;            // lower-cased
  std::map<std::string, FileFault> faults;      // lower-cased
  std::map<std::string, uint64_t> bytes_read;    // lower-cased path: bytes read from it so far
  std::vector<std::string> deleted_at_restart;   // as given, in order
  // Junctions and symbolic links (lower-cased): their metadata says so, and security is never
  // set through them.
  std::set<std::string> reparse_points;
  // Folders given the administrators-only security, in order.
  std::vector<std::string> restricted;
  // Folders made with the protected security in the creating call (lower-cased).
  std::set<std::string> protected_from_creation;
  // Where each junction or symbolic link made by a FakeActor points (lower-cased keys): opens
  // that follow links go there.
  std::map<std::string, std::string> link_targets;
  // `path` with every link on the way replaced by its target, as an open that follows links sees it.
  std::string resolve(std::string_view path) const;

  // ---- security: a token per process and the access checks Windows makes against the rights
  // the installer sets (Wine has neither). Owners are kept for files, folders and named objects;
  // an entry not listed belongs to administrators.
  struct Token {
    std::string account;
    bool administrator = false;  // elevated: the Administrators group is enabled
  };
  static Token administrators() { return {"BUILTIN\\Administrators", true}; }
  static Token standard_user(std::string account = "PC\\alice") { return {std::move(account), false}; }
  // The installer's own token: follows `elevated`, the standard user being `user`.
  Token user = standard_user();
  Token own_token() const { return elevated ? administrators() : user; }
  std::map<std::string, std::string> owners;  // lower-cased path -> account
  // Accounts an entry's own DACL lets take control of it (WRITE_DAC, WRITE_OWNER, DELETE,
  // GENERIC_ALL) besides its owner and administrators: lower-cased path -> accounts.
  std::map<std::string, std::set<std::string>> control_granted;
  // Handles other processes hold on files and folders, opened with FakeActor::open_entry: each
  // keeps the access it was opened with and follows its entry through renames, as a Windows
  // handle does; one opened without delete sharing keeps the entry (and what holds it) from
  // being renamed.
  struct HeldEntry {
    std::string path;  // lower-cased, where the entry is now
    bool write_dac = false;
    bool add_file = false;
    bool shares_delete = true;
  };
  std::map<int, HeldEntry> held_entries;
  // Administrators may do anything. A standard user may only read below a folder given the
  // administrators-only security (it is inherited), and in C:\Windows and C:\Program Files;
  // elsewhere it may create entries, which it then owns, and change or delete what it owns.
  bool may_create(const Token& token, std::string_view path) const;
  bool may_change(const Token& token, std::string_view path) const;
  bool secured(std::string_view path) const;
  // Opens (creating when missing) for appending under `token`'s access checks.
  Status open_to_append(const Token& token, std::string_view path);
  bool exists(std::string_view path) const;
  // Named kernel objects (mutexes) by full name ("Global\\VaroInstallerRun"): who created
  // them, whether the creator holds them, and whether only administrators may open them.
  struct NamedObject {
    Token creator;
    bool held = true;
    bool administrators_only = false;
  };
  std::map<std::string, NamedObject> named_objects;
  // Handles other processes hold: each keeps the access it was opened with, and follows its
  // file through renames, as a Windows handle does.
  std::map<int, std::string> other_handles;  // id -> lower-cased path of the file now
  int next_handle = 1;
  static std::string key(std::string_view path);
  void put_file(std::string_view path, std::string_view bytes);
  std::optional<std::string> file(std::string_view path) const;
  bool has_file(std::string_view path) const { return file(path).has_value(); }
  FileFault& fault(std::string_view path) { return faults[key(path)]; }
  int copy_calls = 0;
  int rename_calls = 0;
  // Files open through create_file(): nobody else can write to them, rename or delete them.
  std::set<std::string> held_for_writing;
  // Files written through create_file() and not flushed since: the size a power cut leaves.
  std::map<std::string, size_t> durable_size;
  // The power goes: every file written through create_file() falls back to what its last flush
  // put on the disk (a new file to nothing); open handles are gone. Renames and deletes stay,
  // as the file system's own journal keeps them.
  void power_cut();
  // The fake keeps no shared content: a hard link is a copy that later writes do not reach.
  int hard_links = 0;
  // Called after each successful rename, e.g. to lock a name once it has been vacated.
  std::function<void(std::string_view from, std::string_view to)> after_rename;

  // ---- commands: handlers are tried in order; the first that returns a value answers.
  using CommandHandler = std::function<std::optional<Result<CommandOutput>>(const RecordedCommand&)>;
  std::vector<CommandHandler> command_handlers;
  std::vector<RecordedCommand> commands;
  void on_command(CommandHandler handler) { command_handlers.push_back(std::move(handler)); }

  // ---- http: scripted answers by exact URL; unscripted URLs answer 404. A body is handed to
  // the sink in pieces of `piece_size`; a failure of Stage::Body comes after the head and the
  // first `fails_after` bytes of the body; `announced` overrides the Content-Length (`chunked`:
  // none is sent), and a body shorter than announced ends as WinHTTP's does; `repeat` sends the
  // body that many times over (a huge body from a small script).
  struct HttpScript {
    std::optional<HttpResponse> response;
    std::optional<HttpFailure> failure;
    std::chrono::milliseconds takes{0};  // a slow transfer: the virtual clock moves this much
    size_t piece_size = kHttpPieceSize;
    size_t fails_after = 0;
    std::optional<uint64_t> announced;
    bool chunked = false;
    size_t repeat = 1;
  };
  // The largest piece any sink was handed, and how many pieces in all.
  size_t largest_piece = 0;
  size_t pieces = 0;
  std::map<std::string, HttpScript> http_routes;
  struct HttpRequest {
    std::string url;
    std::chrono::milliseconds timeout;
    std::string user_agent;
    std::optional<int64_t> system_ns;  // the system time when it was sent
  };
  std::vector<HttpRequest> http_requests;
  void serve(std::string url, uint16_t status, std::string body, std::string reason = "");
  void fail_http(std::string url, HttpFailure failure);

  // ---- clock: sleep advances virtual time at once; listeners see every advance.
  std::chrono::nanoseconds now{std::chrono::seconds(1000)};
  std::optional<int64_t> system_ns = int64_t{1'700'000'000'000'000'000};
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::function<void(std::chrono::nanoseconds)>> clock_listeners;
  void advance(std::chrono::nanoseconds by);

  // ---- host
  bool elevated = true;
  struct ElevatedLaunch {
    std::string exe;
    std::vector<std::string> args;
    bool waited;
  };
  std::vector<ElevatedLaunch> elevated_launches;
  ElevatedRun elevated_run;  // what the elevated copy's launch gives
  // Machine-wide locks: names this process holds, and names another process holds.
  std::set<std::string> locks_held, locks_held_elsewhere;
  // The process ends: Windows closes its handles, which lets its locks go.
  void release_locks();
  std::string exe_path = R"(C:\Users\admin\Downloads\varo-installer.exe)";
  uint32_t pid = 0x1f40;
  std::vector<uint32_t> ancestors;  // parent first
  std::string temp_dir = R"(C:\Users\admin\AppData\Local\Temp)";
  std::string system_dir = R"(C:\Windows\system32)";
  std::map<std::string, std::string> environment;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error

  // Processes
  Result<CommandOutput> run_command(std::string_view program, const std::vector<std::string>& args,
                                    uint32_t flags) override;
  Status spawn_command(std::string_view program, const std::vector<std::string>& args,
                       uint32_t flags) override;
  // Files
  Result<FileInfo> metadata(std::string_view path) override;
  Result<std::string> read_file(std::string_view path) override;
  Status write_file(std::string_view path, std::string_view bytes) override;
  Result<std::unique_ptr<ReadableFile>> open_read(std::string_view path) override;
  Result<std::unique_ptr<AppendFile>> open_append(std::string_view path) override;
  Result<std::unique_ptr<WritableFile>> create_file(std::string_view path) override;
  Result<std::vector<std::string>> list_files(std::string_view directory) override;
  Status copy_file(std::string_view from, std::string_view to) override;
  Status rename_replace(std::string_view from, std::string_view to) override;
  Status delete_file(std::string_view path) override;
  Status hard_link(std::string_view existing, std::string_view link) override;
  Status create_directories(std::string_view path) override;
  Status remove_directory(std::string_view path) override;
  Status delete_at_restart(std::string_view path) override;
  Status restrict_to_administrators(std::string_view directory) override;
  Result<EntryOwner> owner_of(std::string_view path) override;
  Status move_aside(std::string_view path, std::string_view new_path) override;
  Result<std::unique_ptr<AppendFile>> open_private_append(std::string_view path) override;
  Result<EntrySecurity> security_of(std::string_view path) override;
  Result<bool> create_protected_directory(std::string_view path) override;
  Result<std::unique_ptr<WritableFile>> create_new_file(std::string_view path) override;
  Result<std::vector<std::string>> list_entries(std::string_view directory) override;
  Result<std::string> read_private_file(std::string_view path) override;
  Result<std::unique_ptr<HeldFolder>> create_held_private_folder(std::string_view path) override;
  // Folders held through create_held_private_folder() right now (lower-cased).
  std::set<std::string> held_folders;
  // Http
  std::expected<HttpHead, HttpFailure> get_to(std::string_view url, std::chrono::milliseconds total_timeout,
                                              std::string_view user_agent, BodySink& body) override;
  // Clock
  std::chrono::nanoseconds monotonic_now() override { return now; }
  std::optional<int64_t> system_time_ns() override { return system_ns; }
  void sleep(std::chrono::milliseconds duration) override;
  // Host
  bool is_elevated() override { return elevated; }
  ElevatedRun run_elevated(std::string_view exe, const std::vector<std::string>& args, bool wait) override;
  Result<bool> hold_machine_lock(std::string_view name) override;
  [[noreturn]] void exit_process(int status) override;
  Result<std::string> own_executable_path() override { return exe_path; }
  uint32_t process_id() override { return pid; }
  std::vector<uint32_t> ancestor_process_ids() override { return ancestors; }
  std::string temp_directory() override { return temp_dir; }
  std::string system_directory() override { return system_dir; }
  std::optional<std::string> env(std::string_view name) override;
  // What SHGetKnownFolderPath(FOLDERID_ProgramData) gives: the system's, whatever `environment`
  // says; empty: the call fails.
  std::string program_data = R"(C:\ProgramData)";
  Result<std::string> program_data_directory() override {
    if (program_data.empty()) return fail(kPathNotFound);
    return program_data;
  }
  void write_stdout(std::string_view text) override { out += text; }
  void write_stderr(std::string_view text) override { err += text; }

  // ---- code signing: the running installer's image (unsigned unless a test signs it; kept apart
  // from `files`, where a test may or may not put the installer) and the signer crypt32 would
  // find in each PKCS#7 message, by its bytes; any other message cannot be decoded.
  std::string own_image = "MZ unsigned installer";
  bool own_image_denied = false;
  std::map<std::string, Pkcs7Signer> pkcs7_signers;
  Result<std::unique_ptr<ReadableFile>> open_own_image() override;
  Result<Pkcs7Signer> pkcs7_signer(std::string_view message) override;
  // P-256 signatures are really verified (with OpenSSL, as BCrypt would); a key in
  // `p256_refused_keys` is one the system will not import.
  std::set<std::string> p256_refused_keys;
  int p256_verifications = 0;
  Result<bool> verify_p256_signature(std::string_view public_key, std::string_view message,
                                     std::string_view signature) override;

  // ---- registry: keys below HKLM (lower-cased path) and their values in the order written; a
  // key in `registry_denied` refuses to be created or deleted, as a key whose DACL denies it.
  std::map<std::string, std::vector<RegistryValue>> registry_keys;
  std::set<std::string> registry_denied;
  const std::vector<RegistryValue>* registry_key(std::string_view subkey) const;
  Status replace_machine_key(std::string_view subkey, const std::vector<RegistryValue>& values) override;
  Status delete_machine_key(std::string_view subkey) override;

  // Windows' own texts for the faults above.
  static constexpr const char* kNotFound = "The system cannot find the file specified. (os error 2)";
  static constexpr const char* kPathNotFound = "The system cannot find the path specified. (os error 3)";
  static constexpr const char* kAccessDenied = "Access is denied. (os error 5)";
  static constexpr const char* kInvalidFunction = "Incorrect function. (os error 1)";
  static constexpr const char* kAlreadyExists = "Cannot create a file when that file already exists. (os error 183)";
  static constexpr const char* kDiskFull = "There is not enough space on the disk. (os error 112)";
  static constexpr const char* kSharingViolation =
      "The process cannot access the file because it is being used by another process. (os error 32)";

 private:
  bool locked(std::string_view path) const;
  bool parent_exists(std::string_view path) const;
};

// Another process on the fake machine, running with its own token: what a standard user (or
// an older installer) can do to the installer's files, links and locks, under the same checks.
class FakeActor {
 public:
  FakeActor(FakeWindows& fw, FakeWindows::Token token) : fw_(fw), token_(std::move(token)) {}
  Status make_folder(std::string_view path);
  // Creates or replaces.
  Status write_file(std::string_view path, std::string_view bytes);
  // A junction (a folder) or a symbolic link (a file) at `path`, pointing at `target`.
  Status make_link(std::string_view path, std::string_view target);
  // Opens for appending, following links; the handle keeps its access whatever happens later.
  Result<int> open_for_append(std::string_view path);
  Status append(int handle, std::string_view bytes);
  // Opens a file or folder (not following links) with the access asked for, checked now:
  // WRITE_DAC needs the right to change it, adding files the right to create entries in it.
  struct Access {
    bool write_dac = false;
    bool add_file = false;
    bool shares_delete = true;
  };
  Result<int> open_entry(std::string_view path, Access access);
  // SetKernelObjectSecurity through a held handle: the entry's DACL becomes one that lets this
  // account change it and create in it, whatever security was set on it after the handle was
  // opened.
  Status reset_security(int handle);
  // Creates a new file inside the folder a held handle has open, owned by this account: the
  // handle's right to add files outlives any later change of the folder's security.
  Status create_through(int handle, std::string_view name, std::string_view bytes);
  void close(int handle) { fw_.held_entries.erase(handle); }
  // CreateMutexW and holding it; `administrators_only`: with a DACL that lets only
  // administrators open it.
  Status hold_mutex(std::string_view full_name, bool administrators_only = false);

 private:
  FakeWindows& fw_;
  FakeWindows::Token token_;
};

}  // namespace varo::testing
