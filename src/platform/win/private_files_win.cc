// WinFiles: the entries only administrators may control (the data folder and the installer
// log). Everything here works on handles opened without following a reparse point at the
// name, and judges what it opened through the handle, not through the path: between a check by
// path and a use by path a standard user could swap a link in.
#include "platform/win/win_system.h"

// After <windows.h>, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <vector>

namespace varo::win {

namespace {

Result<ScopedKernelHandle> open_entry(std::string_view path, DWORD access, DWORD share) {
  ScopedKernelHandle h(CreateFileW(to_wide(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return fail(error_text(GetLastError()));
  return h;
}


// "\\?\C:\ProgramData\Varo\installer.log" for the file the handle has open, whatever links the
// path went through.
Result<std::wstring> final_path(HANDLE h) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(error_text(GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n + 1);
  }
}

// The accounts besides administrators that the DACL lets take control of the entry itself.
Result<std::vector<std::string>> others_in_control(HANDLE h) {
  PACL dacl = nullptr;
  ScopedLocal<PSECURITY_DESCRIPTOR> sd;
  DWORD code = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                               sd.receive());
  if (code != ERROR_SUCCESS) return fail(error_text(code));
  std::vector<std::string> others;
  // No DACL at all grants everyone everything.
  if (!dacl) return std::vector<std::string>{"Everyone"};
  constexpr ACCESS_MASK kControl = WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) return fail(error_text(GetLastError()));
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    // An entry that only passes down to what is created below grants nothing on this one.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    if (!(ace->Mask & kControl)) continue;
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if (is_administrators_sid(sid)) continue;
    std::string account = account_of(sid);
    if (std::find(others.begin(), others.end(), account) == others.end()) others.push_back(std::move(account));
  }
  return others;
}

bool same_path(std::wstring a, std::wstring b) {
  for (std::wstring* p : {&a, &b}) {
    if (p->starts_with(L"\\\\?\\")) p->erase(0, 4);
    CharUpperBuffW(p->data(), static_cast<DWORD>(p->size()));
  }
  return a == b;
}

}  // namespace

namespace {

// The user of this process's token when the token is elevated: an administrator, whose own
// account may own what this run or another elevated run of it made (Wine makes every file the
// user's). nullptr for a token that is not elevated.
PSID own_elevated_user() {
  static const std::vector<unsigned char> user = [] {
    std::vector<unsigned char> out;
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return out;
    ScopedKernelHandle token(raw);
    // The same test of elevation as the rest of the program's (the host's is_elevated).
    if (!IsUserAnAdmin()) return out;
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    out.resize(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, out.data(), size, &size)) out.clear();
    return out;
  }();
  return user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

}  // namespace

Result<EntryOwner> owner_through(HANDLE h) {
  PSID owner = nullptr;
  ScopedLocal<PSECURITY_DESCRIPTOR> sd;
  DWORD code = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                               sd.receive());
  if (code != ERROR_SUCCESS) return fail(error_text(code));
  return EntryOwner{is_administrators_sid(owner), account_of(owner)};
}

bool is_administrators_sid(PSID sid) {
  if (!sid || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid)) return true;
  PSID own = own_elevated_user();
  return own && EqualSid(sid, own);
}

std::string account_of(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_length = 256, domain_length = 256;
  SID_NAME_USE use;
  // Well-known groups such as Everyone have no domain: "Everyone", not "\Everyone".
  if (LookupAccountSidW(nullptr, sid, name, &name_length, domain, &domain_length, &use))
    return from_wide(domain_length == 0 || domain[0] == L'\0' ? std::wstring(name) : std::wstring(domain) + L"\\" + name);
  ScopedLocal<LPWSTR> text;
  if (ConvertSidToStringSidW(sid, text.receive())) return from_wide(text.get());
  return "(unknown account)";
}

Result<EntryOwner> WinFiles::owner_of(std::string_view path) {
  auto h = open_entry(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!h) return fail(h.error());
  return owner_through(h->get());
}

Result<EntrySecurity> WinFiles::security_of(std::string_view path) {
  auto h = open_entry(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!h) return fail(h.error());
  auto owner = owner_through(h->get());
  if (!owner) return fail(owner.error());
  auto others = others_in_control(h->get());
  if (!others) return fail(others.error());
  return EntrySecurity{std::move(*owner), std::move(*others)};
}

Result<std::string> WinFiles::read_private_file(std::string_view path) {
  auto h = open_entry(path, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE);
  if (!h) return fail(h.error());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h->get(), FileAttributeTagInfo, &tag, sizeof tag))
    return fail(error_text(GetLastError()));
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail("it is a symbolic link or another reparse point");
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail("it is a folder");
  auto owner = owner_through(h->get());
  if (!owner) return fail(owner.error());
  if (!owner->administrators) return fail("it is owned by " + owner->account + ", not by administrators");
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h->get(), buffer, sizeof buffer, &got, nullptr)) return fail(error_text(GetLastError()));
    if (got == 0) return bytes;
    bytes.append(buffer, got);
  }
}

Status WinFiles::move_aside(std::string_view path, std::string_view new_path) {
  auto h = open_entry(path, DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!h) return fail(h.error());
  const std::wstring target = to_wide(new_path);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  if (!SetFileInformationByHandle(h->get(), FileRenameInfo, info, static_cast<DWORD>(buffer.size())))
    return fail(error_text(GetLastError()));
  return {};
}

Result<std::unique_ptr<AppendFile>> WinFiles::open_private_append(std::string_view path) {
  ScopedKernelHandle h(CreateFileW(to_wide(path).c_str(), FILE_APPEND_DATA | READ_CONTROL | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return fail(error_text(GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return fail(error_text(GetLastError()));
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail("it is a symbolic link or another reparse point");
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail("it is a folder");
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h.get(), FileStandardInfo, &standard, sizeof standard))
    return fail(error_text(GetLastError()));
  // A second name is a hard link: what is written here would also be that other file.
  if (standard.NumberOfLinks != 1)
    return fail("it has " + std::to_string(standard.NumberOfLinks) + " names (hard links)");
  auto opened = final_path(h.get());
  if (!opened) return fail(opened.error());
  if (!same_path(*opened, to_wide(path)))
    return fail("the path leads to " + from_wide(*opened) + " (a junction or a link on the way)");
  auto owner = owner_through(h.get());
  if (!owner) return fail(owner.error());
  if (!owner->administrators) return fail("it is owned by " + owner->account + ", not by administrators");
  return append_file_on(std::move(h));
}

}  // namespace varo::win
