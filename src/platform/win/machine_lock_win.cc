// WinHost::hold_machine_lock. A named object in Global\ can be created first by any user, with
// a DACL of their choosing, and so could block every install. The lock is a file in the data
// folder, which only administrators can write (start-up has secured it), opened without any
// sharing: nobody else can hold it, and Windows lets it go when the holder ends however it ends.
// Installers already in the field use the mutex Global\<name>; it is also taken, so that they
// and this build still run one at a time, but only when administrators made it: one a standard
// user created is neither waited for nor a reason to fail.
#include "core/locations.h"
#include "platform/win/win_system.h"

// After <windows.h>, which they need.
#include <aclapi.h>
#include <sddl.h>

namespace varo::win {

namespace {

// SYSTEM and Administrators only, not inherited from the folder: a standard user cannot even
// open the lock file for reading (and so cannot hold it against a run).
constexpr wchar_t kAdministratorsOnly[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr wchar_t kMutexAdministratorsOnly[] = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

struct SecurityAttributes {
  ScopedLocal<PSECURITY_DESCRIPTOR> sd;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

Result<std::unique_ptr<SecurityAttributes>> security_of(const wchar_t* sddl) {
  auto attributes = std::make_unique<SecurityAttributes>();
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, attributes->sd.receive(), nullptr))
    return fail(error_text(GetLastError()));
  attributes->sa.lpSecurityDescriptor = attributes->sd.get();
  return attributes;
}

Result<bool> owned_by_administrators(HANDLE h, SE_OBJECT_TYPE type) {
  PSID owner = nullptr;
  ScopedLocal<PSECURITY_DESCRIPTOR> sd;
  DWORD code = GetSecurityInfo(h, type, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, sd.receive());
  if (code != ERROR_SUCCESS) return fail(error_text(code));
  return is_administrators_sid(owner);
}

// The file lock. true: held until the process ends; false: another run holds it.
Result<bool> hold_lock_file(const std::wstring& path) {
  auto security = security_of(kAdministratorsOnly);
  if (!security) return fail(security.error());
  // Start-up made the folder with its protected security, or refused the run before the lock;
  // a folder made here would carry ProgramData's inheritable entries. Deleted when the run's
  // last handle closes, however the run ends: the folder keeps nothing of a run that is over.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | DELETE, 0, &(*security)->sa,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return false;
    return fail("opening " + from_wide(path) + ": " + error_text(code));
  }
  // Deliberately never closed: the lock lasts as long as the process.
  auto owner = owned_by_administrators(h, SE_FILE_OBJECT);
  if (!owner || !*owner) {
    CloseHandle(h);
    if (!owner) return fail(std::move(owner.error()).context("reading the owner of " + from_wide(path)));
    return fail("the lock file " + from_wide(path) + " is not owned by administrators");
  }
  return true;
}

// The older installers' mutex. true: taken, or not to be heeded; false: an older run holds it.
bool hold_legacy_mutex(const std::wstring& name) {
  HANDLE existing = OpenMutexW(SYNCHRONIZE | READ_CONTROL, FALSE, name.c_str());
  if (!existing) {
    // Absent, or made with a DACL that keeps administrators out: only its creator could have
    // done that, and administrators never make it so.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return true;
    auto security = security_of(kMutexAdministratorsOnly);
    existing = CreateMutexW(security ? &(*security)->sa : nullptr, TRUE, name.c_str());
    // Taken at creation, or created by someone else in between: judged below like any other.
    if (existing && GetLastError() != ERROR_ALREADY_EXISTS) return true;
    if (!existing) return true;
  }
  auto owner = owned_by_administrators(existing, SE_KERNEL_OBJECT);
  if (!owner || !*owner) {
    CloseHandle(existing);
    return true;
  }
  DWORD waited = WaitForSingleObject(existing, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return true;  // held until exit
  CloseHandle(existing);
  return false;
}

}  // namespace

Result<bool> WinHost::hold_machine_lock(std::string_view name) {
  const std::wstring file = to_wide(std::string(where::kDataDir) + "\\" + std::string(name) + ".lock");
  auto held = hold_lock_file(file);
  if (!held || !*held) return held;
  return hold_legacy_mutex(L"Global\\" + to_wide(name));
}

}  // namespace varo::win
