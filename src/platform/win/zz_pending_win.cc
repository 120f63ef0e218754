// TEMPORARY: the Win32 operations whose real implementations are still being written
// (process_runner.cc). Each refuses honestly; delete each
// definition as soon as its real one exists.
#include "platform/win/win_system.h"

namespace varo::win {

namespace {
constexpr const char* kNotAvailable = "not available in this build";
}  // namespace

Result<CommandOutput> WinProcesses::run_command(std::string_view, const std::vector<std::string>&, uint32_t) {
  return fail(kNotAvailable);
}
Status WinProcesses::spawn_command(std::string_view, const std::vector<std::string>&, uint32_t) {
  return fail(kNotAvailable);
}

}  // namespace varo::win
