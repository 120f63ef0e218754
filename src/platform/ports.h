// The interface between the program and the operating system. The install flow and every
// stage receive a System and never call the OS directly: the Windows build wires the Win32
// implementation (platform/win), the native tests wire FakeWindows (tests/unit).
// Each operation is a whole task; failures come back as Error values carrying the OS's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace varo {

inline constexpr uint32_t kCreateNoWindow = 0x08000000;
inline constexpr uint32_t kCreateNewProcessGroup = 0x00000200;

struct CommandOutput {
  uint32_t exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Takes the Windows tools from their system folder only (system_tool_dir); looks other bare
  // names up in the system dir, the Windows dir, then PATH (never the own or current dir).
  // Starts the child with the system directory as its current directory and
  // NoDefaultCurrentDirectoryInExePath=1 added to the installer's environment, with the quoted
  // command line, NUL as stdin and both pipes drained, and waits without limit.
  // A start failure is an Error whose message is the cause ("program not found", the OS text);
  // callers wrap it in their own label.
  virtual Result<CommandOutput> run_command(std::string_view program,
                                            const std::vector<std::string>& args,
                                            uint32_t flags) = 0;
  // Starts without waiting; the child inherits the standard handles.
  virtual Status spawn_command(std::string_view program, const std::vector<std::string>& args,
                               uint32_t flags) = 0;
};

struct FileInfo {
  uint64_t size = 0;
  bool is_directory = false;
  // A junction, a symbolic link or another reparse point: the path's own attributes, not its
  // target's.
  bool is_reparse_point = false;
};

// A file opened for reading with read/write/delete sharing (the running exe reads itself).
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  virtual Result<uint64_t> size() = 0;
  // Reads exactly `length` bytes at `offset`. A negative offset fails like a seek before the
  // start of the file; fewer bytes than asked is an error too.
  virtual Result<std::string> read_at(int64_t offset, size_t length) = 0;
};

// A file opened for appending with read/write/delete sharing; each call is one write.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual Status append(std::string_view bytes) = 0;
};

// A file being written from the start, opened so that no one else can write to it or delete it
// meanwhile; what is written is in the file once close() succeeds.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status write(std::string_view bytes) = 0;
  // Puts what was written on the disk itself (FlushFileBuffers), not only in the system's
  // cache: a power cut keeps it.
  virtual Status flush() = 0;
  // Renames the file through this handle over `target`, replacing a file there, in one step;
  // the handle stays open on the file under its new name. The file was never writable or
  // deletable by anyone else while the handle was open, so what lands at `target` is exactly
  // what was written through it.
  virtual Status rename_over(std::string_view target) = 0;
  // Closes; a failure means the file's content cannot be relied upon.
  virtual Status close() = 0;
};

// Who owns a file or folder: what decides whether its present permissions can be trusted.
struct EntryOwner {
  // The Administrators group, SYSTEM, or the user of this elevated process (an administrator):
  // only an elevated run could have made it theirs.
  bool administrators = false;
  // "BUILTIN\Administrators", "PC\alice", or the SID where no name is found.
  std::string account;
};

// What decides whether an existing entry may be secured in place: who owns it, and whether
// anyone else could change its permissions, owner or name through a handle they hold now.
struct EntrySecurity {
  EntryOwner owner;
  // Accounts other than SYSTEM, Administrators and the user of this elevated process that the
  // entry's own DACL grants WRITE_DAC, WRITE_OWNER, DELETE or GENERIC_ALL (ACEs that only pass
  // down to children do not count); "Everyone" when it has no DACL at all.
  std::vector<std::string> others_in_control;
  bool trusted() const { return owner.administrators && others_in_control.empty(); }
};

// A folder this process holds open: until it is destroyed, nobody can rename, replace or delete
// the folder. What is in it stays as its security allows; destroying lets the folder go and
// leaves it where it is.
class HeldFolder {
 public:
  virtual ~HeldFolder() = default;
};

class Files {
 public:
  virtual ~Files() = default;
  virtual Result<FileInfo> metadata(std::string_view path) = 0;
  virtual Result<std::string> read_file(std::string_view path) = 0;
  // Creates or truncates.
  virtual Status write_file(std::string_view path, std::string_view bytes) = 0;
  virtual Result<std::unique_ptr<ReadableFile>> open_read(std::string_view path) = 0;
  virtual Result<std::unique_ptr<AppendFile>> open_append(std::string_view path) = 0;
  // Creates or truncates, for writing piece by piece; nobody else can write to the file or
  // delete it while it is open, only read it.
  virtual Result<std::unique_ptr<WritableFile>> create_file(std::string_view path) = 0;
  // The names of the files directly inside the folder (not its subfolders), in no set order.
  virtual Result<std::vector<std::string>> list_files(std::string_view directory) = 0;
  // CopyFileEx without fail-if-exists: an existing destination is overwritten.
  virtual Status copy_file(std::string_view from, std::string_view to) = 0;
  // Rename that replaces an existing destination (handle-based rename, MoveFileEx fallback).
  // A link at `from` is renamed itself, never the file it points to.
  virtual Status rename_replace(std::string_view from, std::string_view to) = 0;
  // A link is deleted itself, never the file it points to.
  virtual Status delete_file(std::string_view path) = 0;
  // A second name for an existing file on the same volume (CreateHardLinkW): both names reach
  // the same content until one of them is renamed over or deleted. Fails when `link` exists.
  virtual Status hard_link(std::string_view existing, std::string_view link) = 0;
  // Creates the directory and all missing parents; an existing directory is success.
  virtual Status create_directories(std::string_view path) = 0;
  // Removes an empty directory (a junction or link itself, never what it points to).
  virtual Status remove_directory(std::string_view path) = 0;
  // Has Windows delete the file, or the then empty directory, when it next starts (administrators
  // only): for what is in use now, such as the running uninstaller itself.
  virtual Status delete_at_restart(std::string_view path) = 0;
  // Owner Administrators and a protected DACL (SYSTEM and Administrators full control, Users
  // read and execute, inherited by what is created below) on the folder and on each entry
  // directly inside it that administrators own already, set on handles opened without following
  // reparse points. An entry someone else owns is left as it is: re-securing it would not take
  // back the handles its owner holds. A folder that is a reparse point is refused and left
  // unchanged.
  virtual Status restrict_to_administrators(std::string_view directory) = 0;
  // The owner of the entry itself: a link is not followed.
  virtual Result<EntryOwner> owner_of(std::string_view path) = 0;
  // Renames the entry itself (a file, a folder with what it holds, a link as a link) to a name
  // that must not exist yet. Handles others hold on it keep pointing at it under its new name.
  virtual Status move_aside(std::string_view path, std::string_view new_path) = 0;
  // open_append for a file only administrators may control: created when missing, opened
  // without following a link at its name, and refused unless, as seen through the open handle,
  // it is a regular file with one name, that name is `path` (no junction on the way), and its
  // owner is one `owner_of` calls administrators.
  virtual Result<std::unique_ptr<AppendFile>> open_private_append(std::string_view path) = 0;
  // The entry's owner and who else controls it, read through a handle that does not follow a
  // link at its name.
  virtual Result<EntrySecurity> security_of(std::string_view path) = 0;
  // Creates the folder (its parent must exist) with the owner and protected DACL that
  // restrict_to_administrators sets, given in the creating call: there is no moment in which it
  // carries its parent's inheritable entries. true: made now; false: something already has the
  // name, and it is left as it is.
  virtual Result<bool> create_protected_directory(std::string_view path) = 0;
  // A file that must not exist yet (CREATE_NEW), shared with nobody while it is open: nothing
  // someone else made, or still holds, is ever written to. Fails when the name is taken.
  virtual Result<std::unique_ptr<WritableFile>> create_new_file(std::string_view path) = 0;
  // The names of the files and folders directly inside the folder, in no set order.
  virtual Result<std::vector<std::string>> list_entries(std::string_view directory) = 0;
  // read_file for a file only administrators may control: opened without following a link at
  // its name, and refused unless, as seen through the open handle, it is a regular file owned
  // by administrators.
  virtual Result<std::string> read_private_file(std::string_view path) = 0;
  // Creates a folder that must not exist yet, with owner Administrators and the protected DACL of
  // restrict_to_administrators given in the creating call (there is no moment in which anyone
  // else has a right on it, and what is created in it inherits that DACL), and holds it open
  // without delete sharing through a handle that does not follow a link at its name.
  virtual Result<std::unique_ptr<HeldFolder>> create_held_private_folder(std::string_view path) = 0;
};

struct HttpResponse {
  uint16_t status = 0;
  std::string reason;  // "Not Found"
  std::string body;
};

struct HttpFailure {
  enum class Stage { Build, Send, Body };
  Stage stage = Stage::Send;
  // The client's own text naming the kind of failure, ending in " for url (URL)".
  std::string message;
  // What lay beneath it ("operation timed out", the OS or certificate text); may be empty.
  std::string detail;
};

// The final response of a GET, as far as its headers.
struct HttpHead {
  uint16_t status = 0;
  std::string reason;                     // "Not Found"
  std::optional<uint64_t> content_length;  // as announced, when it was
};

// Takes a response body piece by piece as it arrives, so that no body is ever held whole.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Before any of the body. false: the body is not wanted; it is not read, and the GET ends
  // with this head.
  virtual bool accept(const HttpHead& head) = 0;
  // The next piece, at most kHttpPieceSize bytes. false: the sink cannot take it (it keeps its
  // own reason); the GET ends at once with a failure of Stage::Body.
  virtual bool write(std::string_view piece) = 0;
};

// The size of the pieces a body is read in: the download's memory, whatever the build's size.
inline constexpr size_t kHttpPieceSize = 256 * 1024;

class Http {
 public:
  virtual ~Http() = default;
  // One GET with a fresh client: the timeout bounds the whole exchange (connect, send,
  // receive, every piece of the body and what the sink does with it). Redirects are followed;
  // the final response's head is returned whatever its status, and its body goes to `body`.
  // A body that ends before its announced length is a failure of Stage::Body.
  virtual std::expected<HttpHead, HttpFailure> get_to(std::string_view url,
                                                      std::chrono::milliseconds total_timeout,
                                                      std::string_view user_agent, BodySink& body) = 0;
  // The same GET with the body kept in memory, for small documents: a body over `max_body`
  // bytes is a failure of Stage::Body, found before it is read when its length is announced.
  std::expected<HttpResponse, HttpFailure> get(std::string_view url, std::chrono::milliseconds total_timeout,
                                               std::string_view user_agent, size_t max_body);
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::nanoseconds monotonic_now() = 0;
  // Nanoseconds since 1970-01-01 UTC from the precise system time; nullopt if unreadable.
  virtual std::optional<int64_t> system_time_ns() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// One value of a registry key: REG_SZ for text, REG_DWORD for a number.
struct RegistryValue {
  std::string name;
  std::variant<std::string, uint32_t> data;
  bool operator==(const RegistryValue&) const = default;
};

// Keys below HKEY_LOCAL_MACHINE, always in the machine's native (64-bit) view, named by their
// path below it ("SOFTWARE\Microsoft\..."). Written through the registry API in the calling
// process: no file and no tool stands between what the program means and what lands there.
class Registry {
 public:
  virtual ~Registry() = default;
  // Deletes the key with everything below it, creates it afresh and writes exactly these
  // values: no value of an earlier write outlives this one. The error names the step that failed.
  virtual Status replace_machine_key(std::string_view subkey, const std::vector<RegistryValue>& values) = 0;
  // Deletes the key with everything below it; a key that does not exist is success.
  virtual Status delete_machine_key(std::string_view subkey) = 0;
};

// An elevated copy of a program, run to its end.
struct ElevatedRun {
  // The copy did not start: the Win32 error of the launch (ERROR_CANCELLED when the user
  // declined the prompt).
  std::optional<uint32_t> launch_error;
  uint32_t exit_code = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual bool is_elevated() = 0;
  // ShellExecuteExW with the verb "runas", the arguments as one command line that the copy's
  // CommandLineToArgvW reads back unchanged, SW_SHOWNORMAL; with `wait`, waits for the copy to
  // end and gives its exit code (0 otherwise).
  virtual ElevatedRun run_elevated(std::string_view exe_path, const std::vector<std::string>& args,
                                   bool wait) = 0;
  // Takes the machine-wide named mutex "Global\<name>" and keeps it until the process ends.
  // true: this process holds it now (also when a holder ended without releasing it); false:
  // another process holds it.
  virtual Result<bool> hold_machine_lock(std::string_view name) = 0;
  [[noreturn]] virtual void exit_process(int status) = 0;
  virtual Result<std::string> own_executable_path() = 0;
  virtual uint32_t process_id() = 0;
  // The process ids of this process's parent, its parent, and so on, nearest first, as far as
  // they still run (a parent id that a later process reused ends the chain).
  virtual std::vector<uint32_t> ancestor_process_ids() = 0;
  virtual std::string temp_directory() = 0;
  // GetSystemDirectoryW: where the system tools live, a folder only administrators can write.
  virtual std::string system_directory() = 0;
  // nullopt when unset or not valid Unicode.
  virtual std::optional<std::string> env(std::string_view name) = 0;
  // The machine's ProgramData folder as Windows reports it (SHGetKnownFolderPath with
  // FOLDERID_ProgramData): set by the system for every account, unlike the environment variable
  // of the same name, which any user may point anywhere for the programs they start.
  virtual Result<std::string> program_data_directory() = 0;
  // One write call each; failures are ignored (no console is not an error).
  virtual void write_stdout(std::string_view text) = 0;
  virtual void write_stderr(std::string_view text) = 0;
};

// The signer of a PKCS#7 SignedData message (an Authenticode signature) as the system's crypto
// library reads it: the certificate that the signer information names, found among the
// message's own certificates. Nothing is said about the certificate's chain or validity period.
struct Pkcs7Signer {
  std::string subject;       // the certificate's subject name, DER
  std::string subject_text;  // the same name for people: "CN=Example Corp, O=Example Corp, C=US"
  std::string public_key;    // the certificate's public key: algorithm OID, parameters and key bits
  // Whether the signature over the signed attributes verifies with that certificate's key.
  bool signature_valid = false;
};

class CodeSigning {
 public:
  virtual ~CodeSigning() = default;
  // The running program's own file: where its payload and signature lie, and what its copies
  // are made of. Opened once per process, so that nobody can change, rename or replace it while
  // the program runs, and only once it is found to hold the image the process runs: an error
  // otherwise, on every call. Read only through this, never by path.
  virtual Result<std::unique_ptr<ReadableFile>> open_own_image() = 0;
  // An error when the message cannot be decoded, has not exactly one signer, or does not hold
  // the signer's certificate.
  virtual Result<Pkcs7Signer> pkcs7_signer(std::string_view message) = 0;
  // ECDSA over the NIST P-256 curve with SHA-256 of `message`: whether `signature` (r || s,
  // 32 bytes each, big-endian) verifies with `public_key` (the point's X || Y, 32 bytes each).
  // false for a signature that does not verify, whatever is wrong with it; an error only when
  // the system cannot take the key or cannot verify at all.
  virtual Result<bool> verify_p256_signature(std::string_view public_key, std::string_view message,
                                             std::string_view signature) = 0;
};

// What the program is given of the operating system.
struct System {
  Processes& processes;
  Files& files;
  Http& http;
  Clock& clock;
  Host& host;
  CodeSigning& signing;
  Registry& registry;
};

}  // namespace varo
