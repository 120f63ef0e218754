// WinFiles: a folder made for this run alone. Its security is given in the creating call, so no
// one else ever holds a right on it, and it is held open without delete sharing, so it cannot be
// renamed away and replaced while a tool reads what the run put in it.
#include "platform/win/win_system.h"

// After <windows.h>, which it needs.
#include <sddl.h>

namespace varo::win {

namespace {

// The data folder's own descriptor: owner Administrators; protected DACL, SYSTEM and
// Administrators full control, Users read and execute, inherited by what is created below.
constexpr wchar_t kMadePrivate[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

class WinHeldFolder final : public HeldFolder {
 public:
  explicit WinHeldFolder(ScopedKernelHandle handle) : handle_(std::move(handle)) {}

 private:
  ScopedKernelHandle handle_;
};

}  // namespace

Result<std::unique_ptr<HeldFolder>> WinFiles::create_held_private_folder(std::string_view path) {
  ScopedLocal<PSECURITY_DESCRIPTOR> sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kMadePrivate, SDDL_REVISION_1, sd.receive(), nullptr))
    return fail(error_text(GetLastError()));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd.get(), FALSE};
  const std::wstring wide = to_wide(path);
  // Fails on anything already at the name: a folder someone else made is never taken over.
  if (!CreateDirectoryW(wide.c_str(), &attributes)) return fail(error_text(GetLastError()));
  ScopedKernelHandle handle(CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) {
    const DWORD error = GetLastError();
    RemoveDirectoryW(wide.c_str());
    return fail(error_text(error));
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return fail(error_text(GetLastError()));
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return fail("it is not the folder just made (a link or a file is at its name)");
  return std::unique_ptr<HeldFolder>(new WinHeldFolder(std::move(handle)));
}

}  // namespace varo::win
