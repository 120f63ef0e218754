#include "install/machine_lock.h"

#include <string>

#include "core/locations.h"
#include "startup/log.h"

namespace varo {

Status refuse_linked_folders(System& sys) {
  for (const char* dir : {where::kInstallDir, where::kDataDir})
    if (auto info = sys.files.metadata(dir); info && info->is_reparse_point)
      return fail(std::string(dir) +
                  " is a junction or a symbolic link, which could redirect the installer's changes "
                  "elsewhere; refusing to use it. Remove it and run the installer again.");
  return {};
}

Result<bool> take_machine_lock(System& sys) {
  if (auto refusal = log::data_folder_refusal()) return fail(std::move(*refusal));
  if (auto linked = refuse_linked_folders(sys); !linked) return std::unexpected(std::move(linked.error()));
  return sys.host.hold_machine_lock(kInstallerLockName);
}

}  // namespace varo
