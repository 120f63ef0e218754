#include "install/banner_registration.h"

#include "core/locations.h"

namespace varo {

Status check_support_banner_available(SupportMode mode) {
  if (mode == SupportMode::AdHoc)
    return fail("ad-hoc support sessions are not available in this build: it has no support banner");
  return {};
}

Status update_banner_registration(System& sys, SupportMode mode) {
  if (auto available = check_support_banner_available(mode); !available) return available;

  // The one tool started without CREATE_NO_WINDOW: reg.exe gets no creation flags at all.
  (void)sys.processes.run_command("reg.exe", {"delete", kRunKey, "/v", where::kRunValueName, "/f"}, 0);
  (void)sys.files.delete_file(where::kSupportExe);
  return {};
}

}  // namespace varo
