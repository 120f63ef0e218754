// Machine keys written through the registry API: what the program means is what lands in the
// registry, with no file in between that someone else could change before a tool reads it.
#include <windows.h>

#include <variant>

#include "platform/win/scoped_handle.h"
#include "platform/win/win_system.h"

namespace varo::win {

namespace {

// The 64-bit view also from a 32-bit build: Installed apps and the services read that one.
constexpr REGSAM kNativeView = KEY_WOW64_64KEY;

Status delete_tree(std::string_view subkey) {
  // RegDeleteTreeW has no view flag: open the key in the native view and delete below and at it.
  const std::wstring wide = to_wide(subkey);
  HKEY raw = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, DELETE | KEY_ENUMERATE_SUB_KEYS |
                             KEY_QUERY_VALUE | KEY_SET_VALUE | kNativeView, &raw);
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return fail(error_text(static_cast<DWORD>(rc)));
  ScopedRegistryKey key(raw);
  rc = RegDeleteTreeW(key.get(), nullptr);
  if (rc != ERROR_SUCCESS) return fail(error_text(static_cast<DWORD>(rc)));
  rc = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), kNativeView, 0);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return fail(error_text(static_cast<DWORD>(rc)));
  return {};
}

Status set_value(HKEY key, const RegistryValue& value) {
  const std::wstring name = to_wide(value.name);
  LSTATUS rc;
  if (const auto* text = std::get_if<std::string>(&value.data)) {
    const std::wstring data = to_wide(*text);
    rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  } else {
    const DWORD number = std::get<uint32_t>(value.data);
    rc = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  }
  if (rc != ERROR_SUCCESS) return fail(error_text(static_cast<DWORD>(rc)));
  return {};
}

}  // namespace

Status WinRegistry::replace_machine_key(std::string_view subkey, const std::vector<RegistryValue>& values) {
  if (auto removed = delete_tree(subkey); !removed)
    return fail(std::move(removed.error()).context("deleting HKLM\\" + std::string(subkey)));
  HKEY raw = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, to_wide(subkey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE | kNativeView, nullptr, &raw, nullptr);
  if (rc != ERROR_SUCCESS)
    return fail(Error(error_text(static_cast<DWORD>(rc))).context("creating HKLM\\" + std::string(subkey)));
  ScopedRegistryKey key(raw);
  for (const RegistryValue& value : values)
    if (auto set = set_value(key.get(), value); !set)
      return fail(std::move(set.error()).context("setting " + value.name + " of HKLM\\" + std::string(subkey)));
  return {};
}

Status WinRegistry::delete_machine_key(std::string_view subkey) {
  if (auto removed = delete_tree(subkey); !removed)
    return fail(std::move(removed.error()).context("deleting HKLM\\" + std::string(subkey)));
  return {};
}

}  // namespace varo::win
