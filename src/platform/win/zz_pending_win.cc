// TEMPORARY: the Win32 operations whose real implementations are still being written
// (process_runner.cc, files_write_win.cc, http_win.cc). Each refuses honestly; delete each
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

Status WinFiles::write_file(std::string_view, std::string_view) { return fail(kNotAvailable); }
Status WinFiles::copy_file(std::string_view, std::string_view) { return fail(kNotAvailable); }
Status WinFiles::rename_replace(std::string_view, std::string_view) { return fail(kNotAvailable); }
Status WinFiles::delete_file(std::string_view) { return fail(kNotAvailable); }

std::expected<HttpResponse, HttpFailure> WinHttp::get(std::string_view, std::chrono::milliseconds,
                                                      std::string_view) {
  return std::unexpected(HttpFailure{HttpFailure::Stage::Build, kNotAvailable, ""});
}

}  // namespace varo::win
