// The Win32 implementation of the ports. Each class's methods are defined in the .cc files of
// its concern: process_runner.cc; files_read_win.cc, files_write_win.cc, files_stream_win.cc,
// files_security_win.cc and private_files_win.cc; http_win.cc; clock_win.cc;
// code_signing_win.cc and own_image_win.cc; host_win.cc and machine_lock_win.cc; the text
// helpers in win_text.cc.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/ports.h"
#include "platform/win/scoped_handle.h"

namespace varo::win {

std::wstring to_wide(std::string_view utf8);
// Invalid UTF-16 (lone surrogates) becomes U+FFFD.
std::string from_wide(std::wstring_view utf16);
// nullopt when the UTF-16 is not valid Unicode.
std::optional<std::string> from_wide_strict(std::wstring_view utf16);
// The OS text of a Win32 error number, as Windows words it, followed by " (os error N)".
std::string error_text(DWORD code);
// The most one WriteFile or ReadFile call is handed: its count is a DWORD.
inline constexpr size_t kLargestWrite = size_t{1} << 30;
// An AppendFile writing through a handle opened for FILE_APPEND_DATA.
std::unique_ptr<AppendFile> append_file_on(ScopedKernelHandle h);
// Whether a SID is the Administrators group, SYSTEM, or (in an elevated process) the process's
// own user, who is then an administrator.
bool is_administrators_sid(PSID sid);
// "DOMAIN\name" of a SID, or its string form where no name is found.
std::string account_of(PSID sid);
// The owner of the file or folder a handle has open (READ_CONTROL), judged as above.
Result<EntryOwner> owner_through(HANDLE h);

class WinProcesses final : public Processes {
 public:
  // PATH is read through the host, like every environment variable.
  explicit WinProcesses(Host& host) : host_(host) {}
  Result<CommandOutput> run_command(std::string_view program, const std::vector<std::string>& args,
                                    uint32_t flags) override;
  Status spawn_command(std::string_view program, const std::vector<std::string>& args,
                       uint32_t flags) override;

 private:
  Host& host_;
};

class WinFiles final : public Files {
 public:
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
};

class WinHttp final : public Http {
 public:
  // The proxy variables are read through the host, like every environment variable.
  explicit WinHttp(Host& host) : host_(host) {}
  std::expected<HttpHead, HttpFailure> get_to(std::string_view url, std::chrono::milliseconds total_timeout,
                                              std::string_view user_agent, BodySink& body) override;

 private:
  Host& host_;
};

class WinClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonic_now() override;
  std::optional<int64_t> system_time_ns() override;
  void sleep(std::chrono::milliseconds duration) override;
};

class WinCodeSigning final : public CodeSigning {
 public:
  explicit WinCodeSigning(Host& host) : host_(host) {}
  // own_image_win.cc
  Result<std::unique_ptr<ReadableFile>> open_own_image() override;
  Result<Pkcs7Signer> pkcs7_signer(std::string_view message) override;
  Result<bool> verify_p256_signature(std::string_view public_key, std::string_view message,
                                     std::string_view signature) override;

 private:
  Host& host_;
};

class WinHost final : public Host {
 public:
  bool is_elevated() override;
  ElevatedRun run_elevated(std::string_view exe_path, const std::vector<std::string>& args,
                           bool wait) override;
  Result<bool> hold_machine_lock(std::string_view name) override;
  [[noreturn]] void exit_process(int status) override;
  Result<std::string> own_executable_path() override;
  uint32_t process_id() override;
  std::vector<uint32_t> ancestor_process_ids() override;
  std::string temp_directory() override;
  std::string system_directory() override;
  std::optional<std::string> env(std::string_view name) override;
  Result<std::string> program_data_directory() override;
  void write_stdout(std::string_view text) override;
  void write_stderr(std::string_view text) override;
};

class WinRegistry final : public Registry {
 public:
  Status replace_machine_key(std::string_view subkey, const std::vector<RegistryValue>& values) override;
  Status delete_machine_key(std::string_view subkey) override;
};

// The process-wide Win32 system.
System& win_system();

}  // namespace varo::win
