#include "startup/data_folder.h"

#include <array>

#include "core/locations.h"
#include "core/text.h"

namespace varo {

namespace {

constexpr std::array<std::string_view, 11> kRunEntries{
    "installer.log",  "VaroInstallerRun.lock", "installer.journal", "installer.journal.tmp",
    "agent.toml",     "agent.toml.old",        "agent.log",         "adhoc_session.json",
    "adhoc_end_requested", "uninstall-entry.reg", "end-support-session-task.xml"};

std::string must_remove(const std::string& path) {
  return "An administrator must remove " + path + " before the Varo installer can run.";
}

// Why an existing entry cannot be trusted as it is, or nothing when it can.
std::optional<std::string> distrust(System& sys, const std::string& path, bool folder) {
  auto info = sys.files.metadata(path);
  if (!info) return std::nullopt;
  if (info->is_reparse_point) return std::string("it is a junction or a symbolic link");
  if (info->is_directory != folder) return std::string(folder ? "it is not a folder" : "it is a folder");
  auto security = sys.files.security_of(path);
  if (!security) return "its owner and permissions cannot be read (" + security.error().one_line() + ")";
  if (!security->owner.administrators) return "it is owned by " + security->owner.account + ", not by administrators";
  if (!security->others_in_control.empty()) {
    std::string who;
    for (const std::string& account : security->others_in_control) who += (who.empty() ? "" : ", ") + account;
    return "its permissions let " + who + " change its security, owner or name";
  }
  return std::nullopt;
}

// Moves what someone else owns (or could take control of) out of the folder's way, keeping its
// name in front of the new one for support. Never re-owned or re-secured in place: the handles
// its owner holds would keep the access they were opened with.
Status set_aside_untrusted_entries(System& sys, DataFolder& folder, const std::string& dir) {
  auto names = sys.files.list_entries(dir);
  if (!names) return fail(std::move(names.error()).context("listing " + dir));
  for (const std::string& name : *names) {
    // Already aside, by this run or an earlier one: kept as it is for support.
    if (name.find(".moved-") != std::string::npos) continue;
    const std::string path = join_path(dir, name);
    auto info = sys.files.metadata(path);
    if (!info) continue;
    auto why = distrust(sys, path, info->is_directory && !info->is_reparse_point);
    if (!why) continue;
    const std::string aside = path + aside_suffix(sys);
    if (auto moved = sys.files.move_aside(path, aside); !moved) {
      if (run_uses_data_entry(name))
        return fail(path + " cannot be used: " + *why + ", and it could not be moved aside (" + moved.error().one_line() +
                    "). " + must_remove(path));
      folder.notes.push_back("left " + path + " alone (" + *why + "; it could not be moved aside: " +
                             moved.error().one_line() + "); the installer does not use it");
      continue;
    }
    folder.notes.push_back("moved " + path + " aside to " + aside + " (" + *why + ")");
  }
  return {};
}

DataFolder refused(DataFolder folder, std::string why) {
  folder.state = DataFolder::State::Refused;
  folder.refusal = std::move(why);
  return folder;
}

}  // namespace

std::string aside_suffix(System& sys) {
  std::optional<int64_t> ns = sys.clock.system_time_ns();
  return ".moved-" + to_hex_lower(sys.host.process_id()) + "-" + to_hex_lower(ns && *ns > 0 ? static_cast<uint64_t>(*ns) : 0);
}

bool run_uses_data_entry(std::string_view name) {
  for (std::string_view entry : kRunEntries)
    if (ascii_lower(entry) == ascii_lower(name)) return true;
  return false;
}

DataFolder prepare_data_folder(System& sys) {
  DataFolder folder;
  const std::string dir = where::kDataDir;
  if (!sys.files.metadata(dir)) {
    auto made = sys.files.create_protected_directory(dir);
    if (!made) return refused(std::move(folder), "creating " + dir + ": " + made.error().one_line());
    if (*made) {
      folder.state = DataFolder::State::Made;
      return folder;
    }
    // Someone made it between the look and the creation: judged like any folder found there.
  }
  // A link is not moved: the run would go on in a folder made afresh while whatever the link
  // led to stays where someone chose.
  if (auto info = sys.files.metadata(dir); info && info->is_reparse_point)
    return refused(std::move(folder), dir +
                                          " is a junction or a symbolic link, which could redirect the installer's "
                                          "changes elsewhere; refusing to use it. " + must_remove(dir));
  if (auto why = distrust(sys, dir, true)) {
    const std::string aside = dir + aside_suffix(sys);
    if (auto moved = sys.files.move_aside(dir, aside); !moved)
      return refused(std::move(folder), dir + " cannot be trusted: " + *why + ", and it could not be moved aside (" +
                                            moved.error().one_line() + "). " + must_remove(dir));
    folder.notes.push_back("moved " + dir + " aside to " + aside + " (" + *why + ") and made it afresh");
    auto made = sys.files.create_protected_directory(dir);
    if (!made) return refused(std::move(folder), "creating " + dir + ": " + made.error().one_line());
    if (!*made)
      return refused(std::move(folder), dir + " was made again by someone else as soon as it was moved aside. " +
                                            must_remove(dir));
    folder.state = DataFolder::State::MadeAfresh;
    return folder;
  }
  // Administrators' own (every earlier installer made it so, with ProgramData's inherited
  // permissions, and the running agent keeps agent.log open in it): secured where it is. What
  // someone else put in it goes aside first; the folder's new security then stops new entries,
  // and what slipped in meanwhile goes aside after.
  if (auto aside = set_aside_untrusted_entries(sys, folder, dir); !aside) return refused(std::move(folder), aside.error().one_line());
  if (auto secured = sys.files.restrict_to_administrators(dir); !secured)
    return refused(std::move(folder), "securing " + dir + ": " + secured.error().one_line());
  if (auto aside = set_aside_untrusted_entries(sys, folder, dir); !aside) return refused(std::move(folder), aside.error().one_line());
  folder.state = DataFolder::State::SecuredInPlace;
  return folder;
}

}  // namespace varo
