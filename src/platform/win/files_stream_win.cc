// WinFiles: a file written piece by piece (a download on its way to disk) and the listing of a
// folder's files. Every failure carries the OS's text of the error captured in the failing
// statement.
#include <cstring>
#include <vector>

#include "core/write_loop.h"
#include "platform/win/win_system.h"

namespace varo::win {

namespace {

std::unexpected<Error> last_error() { return fail(error_text(GetLastError())); }

// Others may read it while it is written (a scanner does), never write to it or delete it.
class WinWritableFile final : public WritableFile {
 public:
  explicit WinWritableFile(ScopedKernelHandle file) : file_(std::move(file)) {}

  Status write(std::string_view bytes) override {
    if (!file_) return fail("the file is already closed");
    return write_whole(bytes, kLargestWrite, [&](std::string_view piece) -> Result<size_t> {
      DWORD written = 0;
      if (!WriteFile(file_.get(), piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr))
        return last_error();
      return written;
    }, error_text(ERROR_WRITE_FAULT));
  }

  Status flush() override {
    if (!file_) return fail("the file is already closed");
    if (!FlushFileBuffers(file_.get())) return last_error();
    return {};
  }

  // FileRenameInfo with ReplaceIfExists on the handle that wrote the file: no other process
  // could write to it or delete it meanwhile (shared for reading only), so the bytes renamed
  // into place are the bytes written and hashed. The handle carries DELETE access for this.
  Status rename_over(std::string_view target) override {
    if (!file_) return fail("the file is already closed");
    std::wstring to = to_wide(target);
    DWORD n = GetFullPathNameW(to.c_str(), 0, nullptr, nullptr);
    if (n != 0) {
      std::wstring full(n, L'\0');
      n = GetFullPathNameW(to.c_str(), n, full.data(), nullptr);
      full.resize(n);
      to = std::move(full);
    }
    const size_t name_bytes = to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, to.c_str(), name_bytes);
    if (!SetFileInformationByHandle(file_.get(), FileRenameInfo, info, static_cast<DWORD>(buffer.size())))
      return last_error();
    return {};
  }

  // Closed explicitly so that a failed flush on close is reported rather than lost.
  Status close() override {
    if (!file_) return fail("the file is already closed");
    if (!CloseHandle(file_.release())) return last_error();
    return {};
  }

 private:
  ScopedKernelHandle file_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>> WinFiles::create_file(std::string_view path) {
  ScopedKernelHandle file(CreateFileW(to_wide(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return last_error();
  return std::make_unique<WinWritableFile>(std::move(file));
}

// No sharing at all, not even reading, until it is closed: the file is whole before anyone can
// look at it, and nobody but this process ever holds it.
Result<std::unique_ptr<WritableFile>> WinFiles::create_new_file(std::string_view path) {
  ScopedKernelHandle file(CreateFileW(to_wide(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return last_error();
  return std::make_unique<WinWritableFile>(std::move(file));
}

namespace {

// The names directly inside the folder; its subfolders only when asked for.
Result<std::vector<std::string>> names_in(std::string_view directory, bool with_folders) {
  std::wstring pattern = to_wide(directory);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  ScopedFind find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0));
  if (!find) return last_error();
  std::vector<std::string> names;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (with_folders || !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(from_wide(name));
  } while (FindNextFileW(find.get(), &found));
  if (DWORD error = GetLastError(); error != ERROR_NO_MORE_FILES) return fail(error_text(error));
  return names;
}

}  // namespace

Result<std::vector<std::string>> WinFiles::list_entries(std::string_view directory) {
  return names_in(directory, true);
}

Result<std::vector<std::string>> WinFiles::list_files(std::string_view directory) {
  return names_in(directory, false);
}

}  // namespace varo::win
