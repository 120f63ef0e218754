/*
 * Implements the fake Windows that the unit tests run the installer against. Files, folders,
 * owners, links and handles live in maps and sets keyed by key(), a lower-cased backslash path, so
 * every operation checks and changes the same shared state. Faults, locks and tokens decide which
 * calls fail and with which Windows error text: own_token for the process itself, and each
 * FakeActor's token for another account. Commands go to the registered command handlers, and the
 * first one that answers wins. HTTP requests are answered from scripted routes. The virtual clock
 * moves only through advance, which then calls every clock listener.
 */
#include "fake_windows.h"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "core/locations.h"
#include "core/text.h"

namespace varo::testing {

namespace {

// Everything before the last slash or backslash: "C:\a\b.txt" gives "C:\a" and "C:\" gives "C:". A
// bare name gives an empty string, which callers treat as a parent that need not be checked.
std::string parent_of(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Serves reads from the bytes captured at open time, so later changes to the file map do not show.
// read_ refers to a counter in bytes_read; references into a std::map stay valid as other keys are
// added.
class FakeReadable : public ReadableFile {
 public:
  FakeReadable(std::string bytes, uint64_t& read) : bytes_(std::move(bytes)), read_(read) {}
  Result<uint64_t> size() override { return bytes_.size(); }
  Result<std::string> read_at(int64_t offset, size_t length) override {
    if (offset < 0)
      return fail("An attempt was made to move the file pointer before the beginning of the file. (os error 131)");
    // A read that runs past the end fails instead of coming back short. With 10 bytes, offset 8
    // and length 4 reach 12 > 10 and fail.
    if (static_cast<uint64_t>(offset) + length > bytes_.size()) return fail("failed to fill whole buffer");
    // Only reads that succeed count toward bytes_read.
    read_ += length;
    return bytes_.substr(static_cast<size_t>(offset), length);
  }
 private:
  std::string bytes_;
  uint64_t& read_;
};

// Every append goes straight into the file map. write_denied is checked on each call, not only
// when the file is opened.
class FakeAppend : public AppendFile {
 public:
  FakeAppend(FakeWindows& fw, std::string path) : fw_(fw), path_(std::move(path)) {}
  Status append(std::string_view bytes) override {
    if (fw_.fault(path_).write_denied) return fail(FakeWindows::kAccessDenied);
    // operator[] recreates the entry if the file was deleted while the handle was open.
    fw_.files[FakeWindows::key(path_)] += bytes;
    return {};
  }
 private:
  FakeWindows& fw_;
  std::string path_;
};

// Writes straight into the file map, so a test sees a partial download as it would lie on disk.
// While it is open nobody else can write to the file, rename it or delete it (it is shared for
// reading only); what it wrote since its last flush is what a power cut takes.
class FakeWritable : public WritableFile {
 public:
  // A durable size of 0 means that a power cut before the first flush leaves the file empty.
  FakeWritable(FakeWindows& fw, std::string path) : fw_(fw), path_(std::move(path)) {
    fw_.held_for_writing.insert(FakeWindows::key(path_));
    fw_.durable_size[FakeWindows::key(path_)] = 0;
  }
  // Releases the hold if close was never called; release does nothing the second time.
  ~FakeWritable() override { release(); }
  Status write(std::string_view bytes) override {
    if (closed_) return fail("the file is already closed");
    std::string& content = fw_.files[FakeWindows::key(path_)];
    // discard_writes reports success while keeping none of the bytes.
    if (fw_.fault(path_).discard_writes) return {};
    // space_left limits the file's whole size, and a write is all or nothing. With space_left 100
    // and 90 bytes present, a 20-byte write makes 110 > 100 and fails with nothing added.
    if (auto left = fw_.fault(path_).space_left; left && content.size() + bytes.size() > *left)
      return fail(FakeWindows::kDiskFull);
    content += bytes;
    return {};
  }
  Status flush() override {
    if (closed_) return fail("the file is already closed");
    // Drops the durable-size entry, so power_cut leaves this file's bytes as they are.
    fw_.durable_size.erase(FakeWindows::key(path_));
    return {};
  }
  // Checks run in order: a rename fault on the target, another writer holding the target, the
  // target's locked_until time, then the source's existence. After that the bytes, the hold and
  // any durable size move to the target, and path_ follows, so later writes, flushes and the close
  // act on the new name.
  Status rename_over(std::string_view target) override {
    if (closed_) return fail("the file is already closed");
    const std::string from = FakeWindows::key(path_), to = FakeWindows::key(target);
    ++fw_.rename_calls;
    if (fw_.fault(target).rename_denied) return fail(FakeWindows::kAccessDenied);
    // The from != to test keeps a rename onto the file's own name from tripping over its own hold.
    if (from != to && fw_.held_for_writing.count(to)) return fail(FakeWindows::kSharingViolation);
    if (auto it = fw_.faults.find(to);
        it != fw_.faults.end() && it->second.locked_until && fw_.now < *it->second.locked_until)
      return fail(FakeWindows::kSharingViolation);
    auto it = fw_.files.find(from);
    if (it == fw_.files.end()) return fail(FakeWindows::kNotFound);
    std::string bytes = std::move(it->second);
    fw_.files.erase(it);
    fw_.files[to] = std::move(bytes);
    fw_.held_for_writing.erase(from);
    fw_.held_for_writing.insert(to);
    // The target's old durable entry goes. If the source is still unflushed, its durable size
    // moves to the target; path_ still names the source when it is erased.
    fw_.durable_size.erase(to);
    if (auto d = fw_.durable_size.find(from); d != fw_.durable_size.end()) {
      fw_.durable_size[to] = d->second;
      fw_.durable_size.erase(FakeWindows::key(path_));
    }
    const std::string old_path = path_;
    path_ = std::string(target);
    // The hook gets the name as the writer knew it before, not its key.
    if (fw_.after_rename) fw_.after_rename(old_path, target);
    return {};
  }
  Status close() override {
    if (closed_) return fail("the file is already closed");
    release();
    return {};
  }
 private:
  // Idempotent through closed_, because both close() and the destructor call it.
  void release() {
    if (closed_) return;
    closed_ = true;
    fw_.held_for_writing.erase(FakeWindows::key(path_));
  }
  FakeWindows& fw_;
  std::string path_;
  bool closed_ = false;
};

}  // namespace

// Pre-creates the usual system and user folders, so parent_exists holds for them without test
// setup.
FakeWindows::FakeWindows() {
  for (const char* dir : {R"(C:\)", R"(C:\Windows)", R"(C:\Windows\System32)", R"(C:\Program Files)",
                          R"(C:\ProgramData)", R"(C:\Users)", R"(C:\Users\admin)",
                          R"(C:\Users\admin\Downloads)", R"(C:\Users\admin\AppData)",
                          R"(C:\Users\admin\AppData\Local)", R"(C:\Users\admin\AppData\Local\Temp)"})
    directories.insert(key(dir));
  // parent_of("C:\Windows") is "C:", while key keeps a drive root as "c:\"; both forms are
  // present, so files directly on the drive also have a parent.
  directories.insert("c:");
}

// Lower-cases ASCII, turns '/' into '\' and strips trailing backslashes but keeps a root's:
// "C:/Temp/" becomes "c:\temp", while "C:\" stays "c:\" because it is only 3 characters long.
std::string FakeWindows::key(std::string_view path) {
  std::string k = ascii_lower(path);
  std::replace(k.begin(), k.end(), '/', '\\');
  while (k.size() > 3 && k.back() == '\\') k.pop_back();
  return k;
}

// Test setup: skips faults, locks and permissions and creates any missing parent folders. A
// failure to create them, such as a file standing where a folder should be, is ignored.
void FakeWindows::put_file(std::string_view path, std::string_view bytes) {
  std::string dir = parent_of(path);
  if (!dir.empty()) (void)create_directories(dir);
  files[key(path)] = std::string(bytes);
}

std::optional<std::string> FakeWindows::file(std::string_view path) const {
  auto it = files.find(key(path));
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// Locked while a FakeWritable holds the file or until the fault's locked_until time. With
// locked_until = now + 2 s, advance(2s) unlocks it, because now < until is false once they are
// equal.
bool FakeWindows::locked(std::string_view path) const {
  if (held_for_writing.count(key(path))) return true;
  auto it = faults.find(key(path));
  return it != faults.end() && it->second.locked_until && now < *it->second.locked_until;
}

// A path with no separator counts as having a parent.
bool FakeWindows::parent_exists(std::string_view path) const {
  std::string dir = parent_of(path);
  return dir.empty() || directories.count(key(dir)) > 0;
}

// Records the call before dispatching, so commands lists every attempt, answered or not. A handler
// that returns nullopt passes the call on; an answer may itself be a failure. Only when no handler
// answers is the result "program not found".
Result<CommandOutput> FakeWindows::run_command(std::string_view program,
                                               const std::vector<std::string>& args,
                                               uint32_t flags) {
  RecordedCommand cmd{std::string(program), args, flags, false};
  commands.push_back(cmd);
  for (auto& handler : command_handlers)
    if (auto answer = handler(cmd)) return *answer;
  return fail("program not found");
}

// Works like run_command, but the record is marked as spawned and the output is dropped; only the
// error of a failed answer comes back.
Status FakeWindows::spawn_command(std::string_view program, const std::vector<std::string>& args,
                                  uint32_t flags) {
  RecordedCommand cmd{std::string(program), args, flags, true};
  commands.push_back(cmd);
  for (auto& handler : command_handlers)
    if (auto answer = handler(cmd)) {
      if (!*answer) return std::unexpected(answer->error());
      return {};
    }
  return fail("program not found");
}

Result<FileInfo> FakeWindows::metadata(std::string_view path) {
  // Reparse points report the link flag whether they stand as a file or a folder. Files are
  // checked before folders, and a file's size is its byte count.
  const bool link = reparse_points.count(key(path)) > 0;
  if (auto it = files.find(key(path)); it != files.end()) return FileInfo{it->second.size(), false, link};
  if (directories.count(key(path))) return FileInfo{0, true, link};
  return fail(kNotFound);
}

Result<std::string> FakeWindows::read_file(std::string_view path) {
  // read_denied wins over everything else. A missing file in an existing folder gives kNotFound; a
  // missing folder gives kPathNotFound.
  if (fault(path).read_denied) return fail(kAccessDenied);
  if (auto bytes = file(path)) {
    bytes_read[key(path)] += bytes->size();
    return *bytes;
  }
  return fail(parent_exists(path) ? kNotFound : kPathNotFound);
}

Status FakeWindows::write_file(std::string_view path, std::string_view bytes) {
  // Checks run in order: the write fault, a lock, the parent folder, then the process token's
  // right to change an existing file or create a new one.
  if (fault(path).write_denied) return fail(kAccessDenied);
  if (locked(path)) return fail(kSharingViolation);
  if (!parent_exists(path)) return fail(kPathNotFound);
  // The process's own token against the folder's and the file's permissions.
  if (exists(path) ? !may_change(own_token(), path) : !may_create(own_token(), path)) return fail(kAccessDenied);
  // exists is evaluated before the bytes are stored, so only a file that a non-administrator
  // creates gets a recorded owner; entries without one count as owned by administrators.
  if (!exists(path) && !own_token().administrator) owners[key(path)] = own_token().account;
  files[key(path)] = std::string(bytes);
  return {};
}

Result<std::unique_ptr<ReadableFile>> FakeWindows::open_read(std::string_view path) {
  if (fault(path).read_denied) return fail(kAccessDenied);
  auto bytes = file(path);
  if (!bytes) return fail(parent_exists(path) ? kNotFound : kPathNotFound);
  // The reader gets a snapshot of the bytes and counts what it reads under the file's key.
  return std::make_unique<FakeReadable>(std::move(*bytes), bytes_read[key(path)]);
}

Result<std::unique_ptr<AppendFile>> FakeWindows::open_append(std::string_view path) {
  // An ordinary open follows every link on the way, the last name's included.
  const std::string target = resolve(path);
  if (auto opened = open_to_append(own_token(), target); !opened) return std::unexpected(opened.error());
  return std::make_unique<FakeAppend>(*this, target);
}

Result<std::unique_ptr<WritableFile>> FakeWindows::create_file(std::string_view path) {
  // Truncates or creates the file through write_file, so all its checks apply, including the
  // sharing violation when another writer holds the file.
  if (auto written = write_file(path, ""); !written) return std::unexpected(written.error());
  return std::make_unique<FakeWritable>(*this, std::string(path));
}

// Lists only the files directly inside the folder, by their lower-cased names: for "c:\a",
// "c:\a\b.txt" gives "b.txt", while "c:\a\sub\c.txt" is left out. A file at that path gives error
// 267, not kPathNotFound.
Result<std::vector<std::string>> FakeWindows::list_files(std::string_view directory) {
  if (!directories.count(key(directory))) return fail(files.count(key(directory)) ? "The directory name is invalid. (os error 267)" : kPathNotFound);
  const std::string prefix = key(directory) + "\\";
  std::vector<std::string> names;
  for (const auto& [path, bytes] : files)
    if (path.starts_with(prefix) && path.find('\\', prefix.size()) == std::string::npos)
      names.push_back(path.substr(prefix.size()));
  return names;
}

Status FakeWindows::copy_file(std::string_view from, std::string_view to) {
  // Counted before any check, so failed copies count too. The source is read through read_file, so
  // its read faults apply and bytes_read grows.
  ++copy_calls;
  auto bytes = read_file(from);
  if (!bytes) return std::unexpected(bytes.error());
  if (fault(to).copy_denied) return fail(kAccessDenied);
  if (locked(to)) return fail(kSharingViolation);
  if (!parent_exists(to)) return fail(kPathNotFound);
  // Overwrites the target; no permission check is made on it.
  files[key(to)] = std::move(*bytes);
  return {};
}

Status FakeWindows::rename_replace(std::string_view from, std::string_view to) {
  // Counted before any check, so refused renames count too.
  ++rename_calls;
  // Renaming a file away needs the right to delete it, as on Windows.
  if (fault(from).rename_denied || fault(to).rename_denied || fault(from).delete_denied) return fail(kAccessDenied);
  if (locked(from) || locked(to)) return fail(kSharingViolation);
  auto it = files.find(key(from));
  if (it == files.end()) return fail(kNotFound);
  if (!parent_exists(to)) return fail(kPathNotFound);
  std::string bytes = std::move(it->second);
  files.erase(it);
  files[key(to)] = std::move(bytes);
  // The hook gets the names as the caller spelled them.
  if (after_rename) after_rename(from, to);
  return {};
}

Status FakeWindows::hard_link(std::string_view existing, std::string_view link) {
  // A link fault on either name gives kInvalidFunction, as a volume without hard-link support
  // does.
  if (fault(existing).link_denied || fault(link).link_denied) return fail(kInvalidFunction);
  auto it = files.find(key(existing));
  if (it == files.end()) return fail(kNotFound);
  if (files.count(key(link))) return fail(kAlreadyExists);
  if (!parent_exists(link)) return fail(kPathNotFound);
  // The link gets its own copy in the map: a later write to one name does not change the other.
  files[key(link)] = it->second;
  ++hard_links;
  return {};
}

// Every file still held by an unflushed writer is cut back to its durable size; a file created and
// never flushed comes back empty. All writer holds are then dropped.
void FakeWindows::power_cut() {
  for (const auto& [path, size] : durable_size)
    if (auto it = files.find(path); it != files.end()) it->second.resize(std::min(size, it->second.size()));
  durable_size.clear();
  held_for_writing.clear();
}

// Deletes files only; a folder's key is not in files, so it gives kNotFound.
Status FakeWindows::delete_file(std::string_view path) {
  if (fault(path).delete_denied) return fail(kAccessDenied);
  if (locked(path)) return fail(kSharingViolation);
  if (!files.erase(key(path))) return fail(kNotFound);
  return {};
}

// Creates missing ancestors first, outermost first, and fails if a file already sits at any level.
Status FakeWindows::create_directories(std::string_view path) {
  std::string k = key(path);
  if (files.count(k)) return fail("Cannot create a file when that file already exists. (os error 183)");
  std::string dir = parent_of(k);
  if (!dir.empty() && !directories.count(dir) && dir != k) {
    auto parent = create_directories(dir);
    if (!parent) return parent;
  }
  directories.insert(k);
  return {};
}

Status FakeWindows::remove_directory(std::string_view path) {
  std::string k = key(path);
  if (!directories.count(k)) return fail(files.count(k) ? "The directory name is invalid. (os error 267)" : kNotFound);
  // The trailing backslash in the prefix keeps "c:\dx" from counting as inside "c:\d".
  auto inside = [&](const std::string& other) { return other.size() > k.size() && other.starts_with(k + "\\"); };
  if (std::any_of(files.begin(), files.end(), [&](const auto& f) { return inside(f.first); }) ||
      std::any_of(directories.begin(), directories.end(), inside))
    return fail("The directory is not empty. (os error 145)");
  directories.erase(k);
  return {};
}

// Only records the request, in the caller's spelling; nothing is removed from the maps.
Status FakeWindows::delete_at_restart(std::string_view path) {
  if (!files.count(key(path)) && !directories.count(key(path))) return fail(kNotFound);
  deleted_at_restart.emplace_back(path);
  return {};
}

// Refuses reparse points and callers who are not administrators, then records the folder as
// restricted, which makes secured true for everything under it.
Status FakeWindows::restrict_to_administrators(std::string_view directory) {
  if (!directories.count(key(directory))) return fail(kNotFound);
  if (reparse_points.count(key(directory))) return fail("it is a junction or a symbolic link (reparse point)");
  if (fault(directory).security_denied || !own_token().administrator) return fail(kAccessDenied);
  restricted.push_back(std::string(directory));
  // The folder and what administrators own in it get the protected DACL; what someone else
  // owns is left as it is. Handles opened before keep their access (other_handles,
  // held_entries), as on Windows.
  const std::string k = key(directory);
  // The folder itself and its direct children lose the control granted through reset_security,
  // except entries with a recorded non-administrator owner. Deeper entries are left untouched.
  for (auto it = control_granted.begin(); it != control_granted.end();) {
    const bool inside = it->first == k || (it->first.starts_with(k + "\\") && it->first.find('\\', k.size() + 1) == std::string::npos);
    it = inside && !owners.count(it->first) ? control_granted.erase(it) : std::next(it);
  }
  return {};
}

// Checks the write fault, the parent folder and the token's rights, then creates a missing file
// empty and owned by the token's account unless it is an administrator. No lock is checked here.
Status FakeWindows::open_to_append(const Token& token, std::string_view path) {
  if (fault(path).write_denied) return fail(kAccessDenied);
  if (!parent_exists(path)) return fail(kPathNotFound);
  if (exists(path) ? !may_change(token, path) : !may_create(token, path)) return fail(kAccessDenied);
  if (!files.count(key(path))) {
    files.try_emplace(key(path));
    if (!token.administrator) owners[key(path)] = token.account;
  }
  return {};
}

// Scans prefixes from the shortest to the whole path and replaces the first one that is a link
// with its target: with a link "C:\a" to "D:\b", "C:\a\x.txt" becomes "D:\b\x.txt". The caller's
// case is kept.
std::string FakeWindows::resolve(std::string_view path) const {
  std::string rest = std::string(path);
  std::replace(rest.begin(), rest.end(), '/', '\\');
  // Links may lead to links: a few rounds at most, as the object manager allows.
  for (int round = 0; round < 8; ++round) {
    bool changed = false;
    for (size_t at = rest.find('\\'); ; at = rest.find('\\', at + 1)) {
      std::string prefix = rest.substr(0, at);
      // An empty prefix, from a path that starts with a backslash, is never looked up as a link.
      if (auto link = link_targets.find(key(prefix)); link != link_targets.end() && !prefix.empty()) {
        rest = link->second + (at == std::string::npos ? "" : rest.substr(at));
        changed = true;
        break;
      }
      if (at == std::string::npos) break;
    }
    if (!changed) break;
  }
  return rest;
}

bool FakeWindows::exists(std::string_view path) const {
  return files.count(key(path)) > 0 || directories.count(key(path)) > 0;
}

// True for a restricted folder and for everything under it, at any depth.
bool FakeWindows::secured(std::string_view path) const {
  const std::string k = key(path);
  for (const std::string& dir : restricted) {
    const std::string d = key(dir);
    if (k == d || k.starts_with(d + "\\")) return true;
  }
  return false;
}

// The path is the entry to be made, so callers checking a folder's add-file right pass a name
// inside it. Administrators may create anywhere; others may not create inside secured folders,
// c:\windows or c:\program files.
bool FakeWindows::may_create(const Token& token, std::string_view path) const {
  if (token.administrator) return true;
  const std::string k = key(path);
  if (secured(k)) return false;
  for (const char* system_owned : {R"(c:\windows)", R"(c:\program files)"})
    if (k == system_owned || k.starts_with(std::string(system_owned) + "\\")) return false;
  return true;
}

// A grant from reset_security decides first. After that a recorded owner decides either way. An
// entry with no recorded owner belongs to administrators, so a non-administrator without a grant
// cannot change it, secured or not.
bool FakeWindows::may_change(const Token& token, std::string_view path) const {
  if (token.administrator) return true;
  if (auto granted = control_granted.find(key(path)); granted != control_granted.end() && granted->second.count(token.account))
    return true;
  // Someone else's entry in a secured folder stays theirs: the folder's security is not set on it.
  if (auto owner = owners.find(key(path)); owner != owners.end()) return owner->second == token.account;
  if (secured(path)) return false;
  auto owner = owners.find(key(path));
  return owner != owners.end() && owner->second == token.account;
}

Result<EntryOwner> FakeWindows::owner_of(std::string_view path) {
  if (!exists(path)) return fail(parent_exists(path) ? kNotFound : kPathNotFound);
  auto owner = owners.find(key(path));
  // No recorded owner means administrators own the entry.
  if (owner == owners.end()) return EntryOwner{true, administrators().account};
  return EntryOwner{false, owner->second};
}

// Renames a file or folder together with everything keyed under it. Handles held by other accounts
// without delete sharing, on the entry or on anything inside it, block the move with a sharing
// violation.
Status FakeWindows::move_aside(std::string_view path, std::string_view new_path) {
  const std::string from = key(path), to = key(new_path);
  if (!exists(path)) return fail(parent_exists(path) ? kNotFound : kPathNotFound);
  if (exists(new_path)) return fail("Cannot create a file when that file already exists. (os error 183)");
  if (!parent_exists(new_path)) return fail(kPathNotFound);
  if (!may_change(own_token(), path) || fault(path).rename_denied) return fail(kAccessDenied);
  if (locked(path)) return fail(kSharingViolation);
  // A handle without delete sharing on the entry, or on anything inside a folder, keeps the
  // name where it is.
  for (const auto& [id, held] : held_entries)
    if (!held.shares_delete && (held.path == from || held.path.starts_with(from + "\\"))) return fail(kSharingViolation);
  // Maps a key to its new place: moving "c:\d" to "c:\e" turns "c:\d\f.txt" into "c:\e\f.txt" and
  // leaves "c:\dx" as it is.
  auto moved = [&](const std::string& k) -> std::optional<std::string> {
    if (k == from) return to;
    if (k.starts_with(from + "\\")) return to + k.substr(from.size());
    return std::nullopt;
  };
  // Rebuilds a container with moved keys: if constexpr tells maps, whose entries have .second,
  // from sets at compile time.
  auto rekey = [&](auto& container) {
    std::remove_reference_t<decltype(container)> out;
    for (auto& entry : container) {
      if constexpr (requires { entry.second; }) {
        auto k = moved(entry.first);
        out.emplace(k ? *k : entry.first, std::move(entry.second));
      } else {
        auto k = moved(entry);
        out.insert(k ? *k : entry);
      }
    }
    container = std::move(out);
  };
  rekey(files);
  rekey(directories);
  rekey(owners);
  rekey(reparse_points);
  rekey(link_targets);
  rekey(control_granted);
  // Handles opened earlier follow the entry to its new name.
  for (auto& [id, handle_path] : other_handles)
    if (auto k = moved(handle_path)) handle_path = *k;
  for (auto& [id, held] : held_entries)
    if (auto k = moved(held.path)) held.path = *k;
  // Restricted folders are matched by key and, once moved, are stored in key form.
  for (std::string& dir : restricted)
    if (auto k = moved(key(dir))) dir = *k;
  return {};
}

Result<std::unique_ptr<AppendFile>> FakeWindows::open_private_append(std::string_view path) {
  // Refuses a link at the name itself or anywhere on the way (resolve changes the key), then
  // folders, then files that a non-administrator owns. The ownership check comes after
  // open_to_append, which may already have created the file.
  if (reparse_points.count(key(path))) return fail("it is a symbolic link or another reparse point");
  if (const std::string target = resolve(path); key(target) != key(path))
    return fail("the path leads to \\\\?\\" + target + " (a junction or a link on the way)");
  if (directories.count(key(path))) return fail("it is a folder");
  if (auto opened = open_to_append(own_token(), path); !opened) return std::unexpected(opened.error());
  if (auto owner = owners.find(key(path)); owner != owners.end())
    return fail("it is owned by " + owner->second + ", not by administrators");
  return std::make_unique<FakeAppend>(*this, std::string(path));
}

Result<EntrySecurity> FakeWindows::security_of(std::string_view path) {
  // The owner, plus every account that reset_security gave control of this entry.
  auto owner = owner_of(path);
  if (!owner) return std::unexpected(owner.error());
  EntrySecurity security{std::move(*owner), {}};
  if (auto granted = control_granted.find(key(path)); granted != control_granted.end())
    security.others_in_control.assign(granted->second.begin(), granted->second.end());
  return security;
}

// Returns false without touching anything when a file or folder already exists at the path. Only
// one level is created; the folder is restricted and also listed in protected_from_creation.
Result<bool> FakeWindows::create_protected_directory(std::string_view path) {
  if (exists(path)) return false;
  if (!parent_exists(path)) return fail(kPathNotFound);
  if (!may_create(own_token(), path)) return fail(kAccessDenied);
  directories.insert(key(path));
  if (!own_token().administrator) owners[key(path)] = own_token().account;
  restricted.push_back(std::string(path));
  protected_from_creation.insert(key(path));
  return true;
}

Result<std::unique_ptr<WritableFile>> FakeWindows::create_new_file(std::string_view path) {
  // Refuses any existing entry, file or folder; otherwise behaves as create_file.
  if (exists(path)) return fail(kAlreadyExists);
  return create_file(path);
}

// Files first, then direct subfolders. The length check keeps a root out: listing "C:" uses the
// prefix "c:\", which the root key "c:\" itself matches with nothing after it.
Result<std::vector<std::string>> FakeWindows::list_entries(std::string_view directory) {
  auto names = list_files(directory);
  if (!names) return names;
  const std::string prefix = key(directory) + "\\";
  for (const std::string& dir : directories)
    if (dir.starts_with(prefix) && dir.size() > prefix.size() && dir.find('\\', prefix.size()) == std::string::npos)
      names->push_back(dir.substr(prefix.size()));
  return names;
}

Result<std::string> FakeWindows::read_private_file(std::string_view path) {
  // Refuses reparse points, folders and files that a non-administrator owns, then reads through
  // read_file and its faults.
  if (reparse_points.count(key(path))) return fail("it is a symbolic link or another reparse point");
  if (directories.count(key(path))) return fail("it is a folder");
  if (auto owner = owners.find(key(path)); owner != owners.end() && exists(path))
    return fail("it is owned by " + owner->second + ", not by administrators");
  return read_file(path);
}

// Opens another account's handle on an entry. write_dac needs the right to change the entry;
// add_file needs the right to create a name inside it. Ids come from next_handle, which is shared
// with open_for_append.
Result<int> FakeActor::open_entry(std::string_view path, Access access) {
  if (!fw_.exists(path)) return fail(FakeWindows::kNotFound);
  if (access.write_dac && !fw_.may_change(token_, path)) return fail(FakeWindows::kAccessDenied);
  if (access.add_file && !fw_.may_create(token_, std::string(path) + "\\new entry")) return fail(FakeWindows::kAccessDenied);
  const int id = fw_.next_handle++;
  fw_.held_entries[id] = {FakeWindows::key(path), access.write_dac, access.add_file, access.shares_delete};
  return id;
}

// With a write_dac handle, grants the account control of the entry and removes any restricted
// folder with the same key, whatever its spelling.
Status FakeActor::reset_security(int handle) {
  auto it = fw_.held_entries.find(handle);
  if (it == fw_.held_entries.end()) return fail("The handle is invalid. (os error 6)");
  if (!it->second.write_dac) return fail(FakeWindows::kAccessDenied);
  const std::string path = it->second.path;
  fw_.control_granted[path].insert(token_.account);
  std::erase_if(fw_.restricted, [&](const std::string& dir) { return FakeWindows::key(dir) == path; });
  return {};
}

// Only the handle's add_file right is checked, not the folder's present security, so a handle
// opened before restrict_to_administrators can still add files.
Status FakeActor::create_through(int handle, std::string_view name, std::string_view bytes) {
  auto it = fw_.held_entries.find(handle);
  if (it == fw_.held_entries.end()) return fail("The handle is invalid. (os error 6)");
  if (!it->second.add_file) return fail(FakeWindows::kAccessDenied);
  const std::string path = it->second.path + "\\" + std::string(name);
  if (fw_.exists(path)) return fail(FakeWindows::kAlreadyExists);
  fw_.files[FakeWindows::key(path)] = std::string(bytes);
  if (!token_.administrator) fw_.owners[FakeWindows::key(path)] = token_.account;
  return {};
}

// Missing ancestors are created too, but only the named folder gets the actor as its owner.
Status FakeActor::make_folder(std::string_view path) {
  if (fw_.exists(path)) return fail("Cannot create a file when that file already exists. (os error 183)");
  if (!fw_.may_create(token_, path)) return fail(FakeWindows::kAccessDenied);
  if (auto made = fw_.create_directories(path); !made) return made;
  if (!token_.administrator) fw_.owners[FakeWindows::key(path)] = token_.account;
  return {};
}

// Both the actor's token and the process token must allow the write, because
// FakeWindows::write_file checks own_token again. created is taken before the write, so only a new
// file gets the actor as its owner.
Status FakeActor::write_file(std::string_view path, std::string_view bytes) {
  const std::string target = fw_.resolve(path);
  if (fw_.exists(target) ? !fw_.may_change(token_, target) : !fw_.may_create(token_, target))
    return fail(FakeWindows::kAccessDenied);
  const bool created = !fw_.exists(target);
  if (auto written = fw_.write_file(target, bytes); !written) return written;
  if (created && !token_.administrator) fw_.owners[FakeWindows::key(target)] = token_.account;
  return {};
}

// Fails when the name exists and needs the right to create it. The link is stored as given and
// then substituted by resolve.
Status FakeActor::make_link(std::string_view path, std::string_view target) {
  if (fw_.exists(path)) return fail("Cannot create a file when that file already exists. (os error 183)");
  if (!fw_.may_create(token_, path)) return fail(FakeWindows::kAccessDenied);
  const std::string k = FakeWindows::key(path);
  // A junction stands where a folder would, a symbolic link to a file where a file would.
  if (fw_.directories.count(FakeWindows::key(target))) fw_.directories.insert(k);
  else fw_.files[k];
  fw_.reparse_points.insert(k);
  // The target is stored as given, not as a key.
  fw_.link_targets[k] = std::string(target);
  if (!token_.administrator) fw_.owners[k] = token_.account;
  return {};
}

// Opens the resolved target, creating it if needed; the handle follows move_aside.
Result<int> FakeActor::open_for_append(std::string_view path) {
  const std::string target = fw_.resolve(path);
  if (auto opened = fw_.open_to_append(token_, target); !opened) return std::unexpected(opened.error());
  const int id = fw_.next_handle++;
  fw_.other_handles[id] = FakeWindows::key(target);
  return id;
}

// Appends with no further checks of faults, locks or permissions.
Status FakeActor::append(int handle, std::string_view bytes) {
  auto it = fw_.other_handles.find(handle);
  if (it == fw_.other_handles.end()) return fail("The handle is invalid. (os error 6)");
  fw_.files[it->second] += bytes;
  return {};
}

// The first creator of a name holds it, and names are compared exactly, case included. Any later
// attempt fails with access denied, even from the same actor.
Status FakeActor::hold_mutex(std::string_view full_name, bool administrators_only) {
  auto [it, created] = fw_.named_objects.try_emplace(std::string(full_name), FakeWindows::NamedObject{token_, true, administrators_only});
  if (!created) return fail("Access is denied. (os error 5)");
  return {};
}

// Replaces any earlier script for the URL; URLs are matched exactly.
void FakeWindows::serve(std::string url, uint16_t status, std::string body, std::string reason) {
  HttpScript script;
  script.response = HttpResponse{status, std::move(reason), std::move(body)};
  http_routes[std::move(url)] = std::move(script);
}

void FakeWindows::fail_http(std::string url, HttpFailure failure) {
  HttpScript script;
  script.failure = std::move(failure);
  http_routes[std::move(url)] = std::move(script);
}

// Each request is recorded first. An unknown URL answers 404. A failure at any stage other than
// Body is returned before the sink sees anything. A body failure first delivers up to fails_after
// bytes. If the announced length exceeds the total delivered, the body fails after all bytes were
// written.
std::expected<HttpHead, HttpFailure> FakeWindows::get_to(std::string_view url,
                                                        std::chrono::milliseconds total_timeout,
                                                        std::string_view user_agent, BodySink& sink) {
  http_requests.push_back({std::string(url), total_timeout, std::string(user_agent), system_ns});
  auto it = http_routes.find(std::string(url));
  HttpScript script;
  script.response = HttpResponse{404, "Not Found", "not found"};
  if (it != http_routes.end()) script = it->second;
  // The clock moves before the answer, so clock listeners run in the middle of the request.
  if (script.takes.count() > 0) advance(script.takes);
  const bool fails_in_body = script.failure && script.failure->stage == HttpFailure::Stage::Body;
  if (script.failure && !fails_in_body) return std::unexpected(*script.failure);
  // A script with neither a response nor a failure answers 200 with an empty body.
  HttpResponse response = script.response.value_or(HttpResponse{200, "OK", ""});
  const std::string& body = response.body;
  // The body is repeated repeat times. announced can claim a different Content-Length, and chunked
  // answers carry none.
  const uint64_t total = uint64_t{body.size()} * script.repeat;
  HttpHead head{response.status, response.reason, script.announced.value_or(total)};
  if (script.chunked) head.content_length.reset();
  // A sink that refuses the head gets the head back and no body.
  if (!sink.accept(head)) return head;
  auto body_failure = [&](const std::string& detail) {
    return std::unexpected(HttpFailure{HttpFailure::Stage::Body, "error decoding response body for url (" + std::string(url) + ")",
                                       "request or response body error: " + detail});
  };
  const uint64_t delivered = fails_in_body ? std::min<uint64_t>(script.fails_after, total) : total;
  for (uint64_t at = 0; at < delivered;) {
    // Pieces wrap through the body and never cross the end of one copy. "abc" repeated twice with
    // piece_size 4 gives two pieces of 3. An empty body makes total 0, so the loop and its modulo
    // never run.
    size_t offset = static_cast<size_t>(at % body.size());
    size_t length = static_cast<size_t>(std::min<uint64_t>({script.piece_size, delivered - at, body.size() - offset}));
    largest_piece = std::max(largest_piece, length);
    ++pieces;
    if (!sink.write(std::string_view(body).substr(offset, length))) return body_failure("the body was not taken");
    at += length;
  }
  if (fails_in_body) return std::unexpected(*script.failure);
  if (head.content_length && *head.content_length > total)
    return body_failure("connection closed after " + std::to_string(total) + " of " +
                        std::to_string(*head.content_length) + " bytes");
  return head;
}

// system_ns moves along with now only when it is set. Listeners see the new time after it has
// changed.
void FakeWindows::advance(std::chrono::nanoseconds by) {
  now += by;
  if (system_ns) *system_ns += by.count();
  for (auto& listener : clock_listeners) listener(now);
}

// Records the duration and moves the virtual clock; no real time passes.
void FakeWindows::sleep(std::chrono::milliseconds duration) {
  sleeps.push_back(duration);
  advance(duration);
}

ElevatedRun FakeWindows::run_elevated(std::string_view exe, const std::vector<std::string>& args, bool wait) {
  elevated_launches.push_back({std::string(exe), args, wait});
  ElevatedRun run = elevated_run;
  // Without waiting, a launch that succeeded reports exit code 0 whatever elevated_run holds.
  if (!wait && !run.launch_error) run.exit_code = 0;
  return run;
}

// As the Win32 host does it: the lock file in the data folder, opened without sharing, then the
// older installers' mutex, heeded only when administrators made it.
Result<bool> FakeWindows::hold_machine_lock(std::string_view name) {
  // A lock held elsewhere is an ordinary false, not an error.
  if (locks_held_elsewhere.count(std::string(name))) return false;
  const std::string lock_file = std::string(where::kDataDir) + "\\" + std::string(name) + ".lock";
  // Start-up made the folder; tests that run a flow without it get it as start-up makes it.
  if (!exists(where::kDataDir)) (void)create_protected_directory(where::kDataDir);
  // The lock file needs the same change-or-create right as any other write.
  if (exists(lock_file) ? !may_change(own_token(), lock_file) : !may_create(own_token(), lock_file))
    return fail("opening " + lock_file + ": " + kAccessDenied);
  if (auto owner = owners.find(key(lock_file)); owner != owners.end())
    return fail("the lock file " + lock_file + " is owned by " + owner->second + ", not by administrators");
  // An existing lock file keeps its bytes.
  files.try_emplace(key(lock_file));
  const std::string legacy = "Global\\" + std::string(name);
  // An existing mutex blocks only if an administrator created it and it is held. Any other
  // existing mutex is ignored and not taken over; a missing one is created as the process's own.
  if (auto it = named_objects.find(legacy); it != named_objects.end()) {
    if (it->second.creator.administrator && it->second.held) return false;
  } else {
    named_objects.emplace(legacy, NamedObject{own_token(), true, true});
  }
  locks_held.insert(std::string(name));
  return true;
}

void FakeWindows::release_locks() {
  // The lock file is opened delete-on-close: it goes with the run that held it.
  if (!locks_held.empty()) files.erase(key(where::kInstallerLockFile));
  // Only mutexes created by this process's account are removed.
  for (const std::string& name : locks_held)
    if (auto it = named_objects.find("Global\\" + name); it != named_objects.end() && it->second.creator.account == own_token().account)
      named_objects.erase(it);
  locks_held.clear();
}

// Throws instead of ending the process, so a test can catch the exit status.
void FakeWindows::exit_process(int status) { throw FakeExit{status}; }

// The first matching name wins, in the map's order.
std::optional<std::string> FakeWindows::env(std::string_view name) {
  // Windows environment names are case-insensitive.
  for (auto& [k, v] : environment)
    if (ascii_lower(k) == ascii_lower(name)) return v;
  return std::nullopt;
}

Result<std::unique_ptr<ReadableFile>> FakeWindows::open_own_image() {
  if (own_image_denied) return fail(kAccessDenied);
  // Reads of the program's own image are counted under "<own image>".
  return std::make_unique<FakeReadable>(own_image, bytes_read["<own image>"]);
}

Result<Pkcs7Signer> FakeWindows::pkcs7_signer(std::string_view message) {
  // Looked up by the exact message bytes; an unknown message gives the decoding error.
  auto found = pkcs7_signers.find(std::string(message));
  if (found == pkcs7_signers.end())
    return fail("the PKCS#7 signature cannot be decoded: ASN1 bad tag value met. (os error -2146881269)");
  return found->second;
}

Result<bool> FakeWindows::verify_p256_signature(std::string_view public_key, std::string_view message,
                                                std::string_view signature) {
  // Every call is counted, malformed input included.
  ++p256_verifications;
  constexpr const char* kBadKey = "An invalid parameter was passed to a service or function. (NTSTATUS 0xC000000D)";
  // A key must be X followed by Y, 32 bytes each. Wrong sizes and refused keys are errors; a
  // signature of the wrong size is simply a false result.
  if (public_key.size() != 64 || p256_refused_keys.contains(std::string(public_key))) return fail(kBadKey);
  if (signature.size() != 64) return false;
  std::string point(1, '\x04');  // uncompressed point: 04 || X || Y
  point += public_key;
  EVP_PKEY* key = nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()), OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  // The key is built from the curve name and the uncompressed point through OpenSSL's parameter
  // import; a point that is not on the curve fails the import and gives the bad-key error.
  bool imported = from && EVP_PKEY_fromdata_init(from) == 1 && EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(from);
  if (!imported) return fail(kBadKey);
  // BCrypt takes r || s; OpenSSL wants the DER form.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
  // r and s are 32 bytes each; set0 hands both numbers to sig, and ECDSA_SIG_free frees them.
  ECDSA_SIG_set0(sig, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, i2d allocates the DER buffer, which OPENSSL_free releases after the
  // verification.
  int der_size = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The message is hashed with SHA-256 during the verification; a DER encoding that failed makes
  // the result false.
  bool ok = der_size > 0 && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<size_t>(der_size), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return ok;
}

// Fails on any existing entry, creates one restricted folder level, and keeps its key in
// held_folders while the returned object lives; destroying that object removes the key again.
Result<std::unique_ptr<HeldFolder>> FakeWindows::create_held_private_folder(std::string_view path) {
  if (exists(path)) return fail(kAlreadyExists);
  if (!parent_exists(path)) return fail(kPathNotFound);
  if (!may_create(own_token(), path)) return fail(kAccessDenied);
  directories.insert(key(path));
  restricted.push_back(std::string(path));
  class Held final : public HeldFolder {
   public:
    Held(FakeWindows& fw, std::string k) : fw_(fw), key_(std::move(k)) { fw_.held_folders.insert(key_); }
    ~Held() override { fw_.held_folders.erase(key_); }

   private:
    FakeWindows& fw_;
    std::string key_;
  };
  return std::unique_ptr<HeldFolder>(new Held(*this, key(path)));
}

// ---- registry

const std::vector<RegistryValue>* FakeWindows::registry_key(std::string_view subkey) const {
  // nullptr when the key is absent; otherwise a pointer into the map, valid until that key is
  // erased.
  auto it = registry_keys.find(key(subkey));
  return it == registry_keys.end() ? nullptr : &it->second;
}

// A denied key fails with "creating" or "deleting" in its context, depending on whether the key
// exists. Otherwise the key's values are replaced wholesale: {A=1, a=2} leaves one value, a=2, at
// the end.
Status FakeWindows::replace_machine_key(std::string_view subkey, const std::vector<RegistryValue>& values) {
  const std::string name = "HKLM\\" + std::string(subkey);
  if (registry_denied.contains(key(subkey)))
    return fail(Error(kAccessDenied).context((registry_key(subkey) ? "deleting " : "creating ") + name));
  std::vector<RegistryValue>& kept = registry_keys[key(subkey)];
  kept.clear();
  for (const RegistryValue& value : values) {
    // A second value of the same name replaces the first, as RegSetValueExW does.
    std::erase_if(kept, [&](const RegistryValue& v) { return ascii_lower(v.name) == ascii_lower(value.name); });
    kept.push_back(value);
  }
  return {};
}

Status FakeWindows::delete_machine_key(std::string_view subkey) {
  // Denial applies only to a key that exists; deleting an absent key succeeds.
  if (registry_denied.contains(key(subkey)) && registry_key(subkey))
    return fail(Error(kAccessDenied).context("deleting HKLM\\" + std::string(subkey)));
  registry_keys.erase(key(subkey));
  return {};
}

}  // namespace varo::testing
