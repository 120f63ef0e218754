// WinFiles: the folders that hold what runs as SYSTEM belong to administrators. A standard user
// may have created C:\ProgramData\Varo first, or turned it into a junction: the folder and its
// entries are opened without following reparse points, and their security is set on those
// handles, so that no change reaches whatever a link points to.
#include "platform/win/win_system.h"

// After <windows.h>, which it needs.
#include <aclapi.h>
#include <sddl.h>

namespace varo::win {

namespace {

// Owner Administrators; protected DACL: SYSTEM and Administrators full control, Users read and
// execute, each inherited by files and folders created below.
constexpr wchar_t kAdministratorsOnly[] =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

constexpr DWORD kSecurityAccess = READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES;

Status last_error() { return fail(error_text(GetLastError())); }

// Opens the entry itself, never the target of a link. Without delete sharing the folder cannot
// be renamed away and replaced by a junction while it is held.
Result<ScopedKernelHandle> open_entry(const std::wstring& path) {
  ScopedKernelHandle h(CreateFileW(path.c_str(), kSecurityAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
  if (!h) return fail(error_text(GetLastError()));
  return h;
}

bool is_reparse_point(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The raw set: SetSecurityInfo would also walk the tree below to propagate inheritance, and
// that walk is what a junction inside the folder could lead elsewhere.
Status set_security(HANDLE h, PSECURITY_DESCRIPTOR sd) {
  if (!SetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd)) return last_error();
  return {};
}

}  // namespace

Result<bool> WinFiles::create_protected_directory(std::string_view path) {
  ScopedLocal<PSECURITY_DESCRIPTOR> sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdministratorsOnly, SDDL_REVISION_1, sd.receive(),
                                                            nullptr))
    return fail(error_text(GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
  if (CreateDirectoryW(to_wide(path).c_str(), &sa)) return true;
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return false;
  return fail(error_text(code));
}

Status WinFiles::restrict_to_administrators(std::string_view directory) {
  ScopedLocal<PSECURITY_DESCRIPTOR> sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdministratorsOnly, SDDL_REVISION_1, sd.receive(),
                                                            nullptr))
    return last_error();
  std::wstring dir = to_wide(directory);
  auto folder = open_entry(dir);
  if (!folder) return fail(folder.error());
  if (is_reparse_point(folder->get())) return fail("it is a junction or a symbolic link (reparse point)");
  if (auto set = set_security(folder->get(), sd.get()); !set) return set;

  // What the folder already holds gets the same security: a file a standard user created there
  // first would otherwise stay theirs.
  WIN32_FIND_DATAW found;
  ScopedFind find(FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0));
  if (!find) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return {};
    return fail(error_text(code));
  }
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    auto entry = open_entry(dir + L"\\" + name);
    if (!entry) return fail(std::move(entry.error()).context(from_wide(dir + L"\\" + name)));
    // What someone else owns is never taken over in place: the handles they hold would keep
    // what they had. The caller has moved such entries aside, or refuses to use them.
    if (auto owner = owner_through(entry->get()); !owner || !owner->administrators) continue;
    if (auto set = set_security(entry->get(), sd.get()); !set)
      return fail(std::move(set.error()).context(from_wide(dir + L"\\" + name)));
  } while (FindNextFileW(find.get(), &found));
  if (DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) return fail(error_text(code));
  return {};
}

}  // namespace varo::win
