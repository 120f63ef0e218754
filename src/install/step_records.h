// What the changing steps of an install did, so that undoing them reverses exactly that and
// nothing is guessed from the disk afterwards (a file found later may be someone else's).
#pragma once

#include <optional>
#include <string>

namespace varo {

// The backup of the installed agent binary before placement.
struct BinaryBackup {
  std::string target;
  // Where the installed build was renamed to; absent when there was none or the rename failed.
  std::optional<std::string> renamed_to;
  // An installed build was found but could not be renamed: placement overwrites it in place,
  // so there is no copy of it to go back to.
  bool left_in_place = false;

  bool kept() const { return renamed_to.has_value(); }
};

// How the new binary reached the target.
struct BinaryPlacement {
  enum class Method { Copy, Move };
  Method method = Method::Copy;
  std::string source;
  std::string target;
  // The installed build that placement overwrote (backup rename failed); nothing otherwise,
  // because the target had been vacated or never existed.
  bool replaced_existing = false;
};

// What the configuration step put out of the way of a fresh enrollment.
struct ConfigSetAside {
  std::string config;
  // Where the enrolled configuration waits while the new build is enrolled: put back when the
  // update fails, deleted once the new build runs.
  std::optional<std::string> moved_to;
  bool removed = false;
};

}  // namespace varo
