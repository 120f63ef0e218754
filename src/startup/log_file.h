// Where the installer log goes, and making that place one only administrators control before
// an elevated run writes a line to it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ports.h"

namespace varo {

struct LogFile {
  std::unique_ptr<AppendFile> file;  // null: the console is the only output
  std::string path;                  // the file's path, also when it could not be opened
  // What was done or refused on the way, for the log once it is set up: an entry moved aside,
  // why there is no file.
  std::vector<std::string> notes;
  // Elevated: the data folder could be neither trusted nor replaced (startup/data_folder.h).
  // The run must stop before the machine lock and before any change, with this text.
  std::optional<std::string> refusal;
};

// Elevated: C:\ProgramData\Varo\installer.log, once prepare_data_folder has made the folder
// trustworthy (or refused it, and then there is no file). The log is opened without following
// links and only when it is administrators' own.
// Not elevated: the run only hands over to an elevated copy, and writes nothing under
// C:\ProgramData (a folder it made there would be the user's): its log is varo-installer.log in
// the user's temporary folder.
LogFile open_log_file(System& sys);

}  // namespace varo
