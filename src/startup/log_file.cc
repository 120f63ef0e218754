#include "startup/log_file.h"

#include "core/locations.h"
#include "core/text.h"
#include "startup/data_folder.h"

namespace varo {

LogFile open_log_file(System& sys) {
  LogFile log;
  if (!sys.host.is_elevated()) {
    log.path = join_path(sys.host.temp_directory(), "varo-installer.log");
    if (auto file = sys.files.open_append(log.path)) log.file = std::move(*file);
    return log;
  }
  log.path = where::kInstallerLog;
  DataFolder folder = prepare_data_folder(sys);
  log.notes = std::move(folder.notes);
  if (folder.state == DataFolder::State::Refused) {
    log.notes.push_back(folder.refusal + (folder.refusal.ends_with('.') ? " " : ". ") +
                        "The log is not written to a file this run.");
    log.refusal = std::move(folder.refusal);
    return log;
  }
  // A log that another program holds without sharing is no reason to trouble the run: the
  // console alone carries its events, and nothing says so.
  if (auto file = sys.files.open_private_append(log.path)) log.file = std::move(*file);
  return log;
}

}  // namespace varo
