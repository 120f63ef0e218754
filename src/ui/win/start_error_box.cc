#include "ui/win/start_error_box.h"

#include <windows.h>

#include "platform/win/win_system.h"

namespace varo::win {

void show_start_error(std::string_view message) {
  // No owner window exists yet; MB_SETFOREGROUND keeps the box from opening behind Explorer.
  MessageBoxW(nullptr, to_wide(message).c_str(), L"Varo Endpoint Setup", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void show_outcome(std::string_view message, bool failed) {
  MessageBoxW(nullptr, to_wide(message).c_str(), L"Varo Endpoint Setup",
              MB_OK | (failed ? MB_ICONERROR : MB_ICONINFORMATION) | MB_SETFOREGROUND);
}

}  // namespace varo::win
