#include "install/support_session/banner_registration.h"

#include <cstring>

#include "core/locations.h"
#include "core/text.h"
#include "install/support_session/end_session_task.h"
#include "install/service/tool_output.h"
#include "startup/log.h"
#include "startup/payload.h"

namespace varo {

std::string run_value_data() { return std::string("\"") + where::kSupportExe + "\" --banner-only"; }

std::vector<std::string> run_value_add_args() {
  return {"add", kRunKey, "/v", where::kRunValueName, "/t", "REG_SZ", "/d", run_value_data(), "/f"};
}

std::vector<std::string> run_value_delete_args() { return {"delete", kRunKey, "/v", where::kRunValueName, "/f"}; }

Result<std::string> program_without_payload(System& sys) {
  auto file = sys.signing.open_own_image();
  if (!file) return fail(std::move(file.error()).context("opening the installer's own file"));
  auto size = (*file)->size();
  if (!size) return std::unexpected(size.error());
  auto bytes = (*file)->read_at(0, static_cast<size_t>(*size));
  if (!bytes) return fail(std::move(bytes.error()).context("reading the installer's own file"));
  // The same strip as varo-stamp's: a signed installer's footer lies inside its signature, and
  // cutting it off alone would leave the signature's lengths pointing past the copy's end.
  return strip_payload_footer(*bytes);
}

Status update_banner_registration(System& sys, SupportMode mode) {
  if (mode != SupportMode::AdHoc) {
    (void)sys.processes.run_command("reg.exe", run_value_delete_args(), 0);
    (void)sys.files.delete_file(where::kSupportExe);
    remove_end_session_task(sys);
    return {};
  }

  constexpr const char* kCopyContext = "installing reboot-safe ad-hoc support banner";
  auto program = program_without_payload(sys);
  if (!program) return fail(std::move(program.error()).context(kCopyContext));
  if (auto written = sys.files.write_file(where::kSupportExe, *program); !written)
    return fail(std::move(written.error()).context(kCopyContext));

  // The one tool started without CREATE_NO_WINDOW: reg.exe gets no creation flags at all.
  auto reg = sys.processes.run_command("reg.exe", run_value_add_args(), 0);
  if (!reg) return fail(std::move(reg.error()).context("registering ad-hoc support banner at user logon"));
  if (reg->exit_code != 0)
    return fail("failed to register ad-hoc support banner: " + output_text(*reg));
  // Without it a standard user's banner can still stop the service where the service manager
  // lets it, and otherwise says that the session could not be ended: the session itself works.
  if (auto task = register_end_session_task(sys); !task)
    log::warn("the support session cannot be ended from a standard account on this device",
              {log::Field::error("error", task.error())});
  return {};
}

}  // namespace varo
