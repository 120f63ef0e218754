// WinFiles: reading, appending and directory creation. (Writing, copying, renaming and
// deleting live in files_write_win.cc.)
#include <limits>

#include "core/write_loop.h"
#include "platform/win/win_system.h"

namespace varo::win {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class WinReadableFile final : public ReadableFile {
 public:
  explicit WinReadableFile(ScopedKernelHandle h) : h_(std::move(h)) {}

  Result<uint64_t> size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h_.get(), &size)) return fail(error_text(GetLastError()));
    return static_cast<uint64_t>(size.QuadPart);
  }

  Result<std::string> read_at(int64_t offset, size_t length) override {
    LARGE_INTEGER position;
    position.QuadPart = offset;
    // A negative position fails here with ERROR_NEGATIVE_SEEK, before anything is read.
    if (!SetFilePointerEx(h_.get(), position, nullptr, FILE_BEGIN)) return fail(error_text(GetLastError()));
    std::string bytes(length, '\0');
    size_t done = 0;
    while (done < length) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(length - done, 1u << 30));
      DWORD got = 0;
      if (!ReadFile(h_.get(), bytes.data() + done, chunk, &got, nullptr)) return fail(error_text(GetLastError()));
      if (got == 0) return fail("failed to fill whole buffer");
      done += got;
    }
    return bytes;
  }

 private:
  ScopedKernelHandle h_;
};

class WinAppendFile final : public AppendFile {
 public:
  explicit WinAppendFile(ScopedKernelHandle h) : h_(std::move(h)) {}

  Status append(std::string_view bytes) override {
    // FILE_APPEND_DATA alone makes every write land at the current end of the file, even when
    // another process appended meanwhile.
    return write_whole(bytes, kLargestWrite, [&](std::string_view piece) -> Result<size_t> {
      DWORD written = 0;
      if (!WriteFile(h_.get(), piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr))
        return fail(error_text(GetLastError()));
      return written;
    }, error_text(ERROR_WRITE_FAULT));
  }

 private:
  ScopedKernelHandle h_;
};

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Length of the part of a path that is never created: "C:\", "\\server\share\", "\\?\C:\".
size_t root_length(std::wstring_view p) {
  size_t i = 0;
  if (p.starts_with(L"\\\\?\\") || p.starts_with(L"\\\\.\\")) i = 4;
  if (p.size() >= i + 2 && p[i + 1] == L':') {
    i += 2;
    while (i < p.size() && is_separator(p[i])) ++i;
    return i;
  }
  if (i == 0 && p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    // UNC: skip the server and the share names.
    i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < p.size() && !is_separator(p[i])) ++i;
      while (i < p.size() && is_separator(p[i])) ++i;
    }
    return i;
  }
  while (i < p.size() && is_separator(p[i])) ++i;
  return i;
}

}  // namespace

Result<FileInfo> WinFiles::metadata(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(to_wide(path).c_str(), GetFileExInfoStandard, &data))
    return fail(error_text(GetLastError()));
  FileInfo info;
  info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_reparse_point = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return info;
}

Result<std::string> WinFiles::read_file(std::string_view path) {
  auto file = open_read(path);
  if (!file) return std::unexpected(file.error());
  auto size = (*file)->size();
  if (!size) return std::unexpected(size.error());
  if (*size > std::numeric_limits<size_t>::max() / 2) return fail(error_text(ERROR_NOT_ENOUGH_MEMORY));
  return (*file)->read_at(0, static_cast<size_t>(*size));
}

Result<std::unique_ptr<ReadableFile>> WinFiles::open_read(std::string_view path) {
  ScopedKernelHandle h(CreateFileW(to_wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(error_text(GetLastError()));
  return std::make_unique<WinReadableFile>(std::move(h));
}

std::unique_ptr<AppendFile> append_file_on(ScopedKernelHandle h) { return std::make_unique<WinAppendFile>(std::move(h)); }

Result<std::unique_ptr<AppendFile>> WinFiles::open_append(std::string_view path) {
  ScopedKernelHandle h(CreateFileW(to_wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(error_text(GetLastError()));
  return std::make_unique<WinAppendFile>(std::move(h));
}

Status WinFiles::remove_directory(std::string_view path) {
  if (!RemoveDirectoryW(to_wide(path).c_str())) return fail(error_text(GetLastError()));
  return {};
}

Status WinFiles::delete_at_restart(std::string_view path) {
  if (!MoveFileExW(to_wide(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return fail(error_text(GetLastError()));
  return {};
}

Status WinFiles::create_directories(std::string_view path) {
  std::wstring wide = to_wide(path);
  while (wide.size() > 1 && is_separator(wide.back())) wide.pop_back();
  size_t i = root_length(wide);
  while (i < wide.size()) {
    size_t next = i;
    while (next < wide.size() && !is_separator(wide[next])) ++next;
    std::wstring prefix = wide.substr(0, next);
    if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
      DWORD code = GetLastError();
      // An existing folder is fine whatever the refusal said: creating a parent that exists
      // but that the user may not write to fails with access denied, not "already exists".
      DWORD attributes = GetFileAttributesW(prefix.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail(error_text(code));
    }
    i = next;
    while (i < wide.size() && is_separator(wide[i])) ++i;
  }
  return {};
}

}  // namespace varo::win
