// WinFiles: writing, copying over, renaming with replace, deleting. Every failure carries the
// OS's text of the error captured in the failing statement.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/win/win_system.h"

namespace varo::win {

namespace {

// FileRenameInfoEx (Windows 10 1607); MinGW declares it only for a newer _WIN32_WINNT.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

Status last_error() { return fail(error_text(GetLastError())); }

// Errors meaning "this rename form is not offered here" (older Windows, Wine, some file
// systems), after which MoveFileEx is the documented way to the same result.
bool rename_ex_unsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED;
}

std::wstring full_path(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  out.resize(n);
  return out;
}

// Handle-based rename: atomic replace of the destination, and with POSIX semantics it also
// succeeds while another process still has the old destination open with delete sharing.
// The source is opened as the link it may be: following it would move the file it points to.
enum class RenameEx { Done, Failed, Unsupported };
RenameEx rename_by_handle(const std::wstring& from, const std::wstring& to, DWORD* error) {
  ScopedKernelHandle file(CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    *error = GetLastError();
    return RenameEx::Failed;
  }
  std::wstring target = full_path(to);
  size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target.c_str(), name_bytes);
  if (SetFileInformationByHandle(file.get(), kFileRenameInfoEx, info,
                                 static_cast<DWORD>(buffer.size())))
    return RenameEx::Done;
  *error = GetLastError();
  return rename_ex_unsupported(*error) ? RenameEx::Unsupported : RenameEx::Failed;
}

}  // namespace

Status WinFiles::write_file(std::string_view path, std::string_view bytes) {
  auto file = create_file(path);
  if (!file) return fail(std::move(file.error()));
  if (auto written = (*file)->write(bytes); !written) return written;
  return (*file)->close();
}

Status WinFiles::copy_file(std::string_view from, std::string_view to) {
  if (!CopyFileExW(to_wide(from).c_str(), to_wide(to).c_str(), nullptr, nullptr, nullptr, 0))
    return last_error();
  return {};
}

Status WinFiles::rename_replace(std::string_view from, std::string_view to) {
  std::wstring wfrom = to_wide(from), wto = to_wide(to);
  DWORD error = 0;
  switch (rename_by_handle(wfrom, wto, &error)) {
    case RenameEx::Done: return {};
    case RenameEx::Failed: return fail(error_text(error));
    case RenameEx::Unsupported: break;
  }
  if (!MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

Status WinFiles::hard_link(std::string_view existing, std::string_view link) {
  if (!CreateHardLinkW(to_wide(link).c_str(), to_wide(existing).c_str(), nullptr)) return last_error();
  return {};
}

// DeleteFileW removes a symbolic link itself, not its target (and MoveFileEx moves the link).
Status WinFiles::delete_file(std::string_view path) {
  if (!DeleteFileW(to_wide(path).c_str())) return last_error();
  return {};
}

}  // namespace varo::win
