// What the changing steps of an install did, so that undoing them reverses exactly that and
// nothing is guessed from the disk afterwards (a file found later may be someone else's).
#pragma once

#include <optional>
#include <string>

namespace varo {

// The backup of the installed agent binary before placement. The installed build keeps its
// name throughout: the backup is a second name for it (a hard link) or a copy, so that
// varo-agent.exe names a complete build at every instant.
struct BinaryBackup {
  std::string target;
  // Where the installed build was kept; absent when there was none or no backup could be made.
  std::optional<std::string> kept_at;
  // The backup is a hard link: writing into the target in place would change it too.
  bool linked = false;
  // Why no backup could be made of the installed build; empty when one was, or there was none.
  std::string failure;

  bool kept() const { return kept_at.has_value(); }
};

// How the new binary reached the target.
struct BinaryPlacement {
  // Move: the staged build renamed over the target through the handle that verified it.
  // Copy: the fallback, which reads the staged file again and is verified again.
  enum class Method { Copy, Move };
  Method method = Method::Move;
  std::string source;
  std::string target;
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
