#include "startup/log_file.h"

#include "core/locations.h"
#include "core/text.h"

namespace varo {

namespace {

// ".moved-{pid hex}-{unix nanoseconds hex}": never an existing name, so moving aside never
// replaces anything.
std::string aside_suffix(System& sys) {
  std::optional<int64_t> ns = sys.clock.system_time_ns();
  return ".moved-" + to_hex_lower(sys.host.process_id()) + "-" + to_hex_lower(ns && *ns > 0 ? static_cast<uint64_t>(*ns) : 0);
}

// Why an entry cannot be trusted, or nothing when it can (or does not exist).
std::optional<std::string> distrust(System& sys, const std::string& path, bool folder) {
  auto info = sys.files.metadata(path);
  if (!info) return std::nullopt;
  if (info->is_reparse_point) return std::string("it is a junction or a symbolic link");
  if (info->is_directory != folder) return std::string(folder ? "it is not a folder" : "it is a folder");
  auto owner = sys.files.owner_of(path);
  if (!owner) return "its owner cannot be read (" + owner.error().one_line() + ")";
  if (!owner->administrators) return "it is owned by " + owner->account + ", not by administrators";
  return std::nullopt;
}

constexpr std::string_view kNoLogFile = "the log is not written to a file this run";

// Moves an untrusted entry out of the way. false: it is still there, which means `consequence`.
bool set_aside(System& sys, LogFile& log, const std::string& path, const std::string& why,
               std::string_view consequence = kNoLogFile) {
  const std::string aside = path + aside_suffix(sys);
  if (auto moved = sys.files.move_aside(path, aside); !moved) {
    log.notes.push_back("could not move " + path + " aside (" + why + "): " + moved.error().one_line() + "; " +
                        std::string(consequence));
    return false;
  }
  log.notes.push_back("moved " + path + " aside to " + aside + " (" + why + ") and made it afresh");
  return true;
}

}  // namespace

LogFile open_log_file(System& sys) {
  LogFile log;
  if (!sys.host.is_elevated()) {
    log.path = join_path(sys.host.temp_directory(), "varo-installer.log");
    if (auto file = sys.files.open_append(log.path)) log.file = std::move(*file);
    return log;
  }
  log.path = where::kInstallerLog;
  const std::string dir = where::kDataDir;
  auto no_file = [&](const std::string& why) {
    log.notes.push_back(why + "; " + std::string(kNoLogFile));
    return std::move(log);
  };
  // A linked folder is left alone: the run refuses it before it changes anything, and moving
  // it aside would let the run go on in a folder made afresh over whatever the link hid.
  if (auto info = sys.files.metadata(dir); info && info->is_reparse_point)
    return no_file(dir + " is a junction or a symbolic link");
  if (auto why = distrust(sys, dir, true); why && !set_aside(sys, log, dir, *why)) return log;
  if (auto made = sys.files.create_directories(dir); !made) return no_file("creating " + dir + ": " + made.error().one_line());
  // A standard user may create the folder again between the move and the creation.
  if (auto why = distrust(sys, dir, true)) return no_file(dir + " cannot be used: " + *why);
  // Before the folder is secured: that would make the log administrators' without closing
  // the handles its owner already has.
  if (auto why = distrust(sys, log.path, false); why && !set_aside(sys, log, log.path, *why)) return log;
  // The machine lock's file too: one a standard user made, and holds open, would keep every
  // run out.
  if (auto why = distrust(sys, where::kInstallerLockFile, false))
    (void)set_aside(sys, log, where::kInstallerLockFile, *why, "another run may be reported in its place");
  if (auto secured = sys.files.restrict_to_administrators(dir); !secured)
    return no_file("securing " + dir + ": " + secured.error().one_line());
  // A log that another program holds without sharing is no reason to trouble the run: the
  // console alone carries its events, and nothing says so.
  if (auto file = sys.files.open_private_append(log.path)) log.file = std::move(*file);
  return log;
}

}  // namespace varo
