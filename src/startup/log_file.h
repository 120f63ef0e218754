// Where the installer log goes, and making that place one only administrators control before
// an elevated run writes a line to it.
#pragma once

#include <memory>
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
};

// Elevated: C:\ProgramData\Varo\installer.log, once the folder is a real folder owned by
// administrators and secured. A folder that is a junction or a link is not used at all (the run
// refuses it). A folder or a log that anyone else owns (or a link in their
// place) is moved aside under a unique name and made afresh, rather than refused, so that
// nobody can block installs that way; and an entry someone else owns may be held open by them
// with the write access it had, which a fresh entry does not give. The log is opened without
// following links.
// Not elevated: the run only hands over to an elevated copy, and writes nothing under
// C:\ProgramData (a folder it made there would be the user's): its log is varo-installer.log in
// the user's temporary folder.
LogFile open_log_file(System& sys);

}  // namespace varo
