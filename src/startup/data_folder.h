// C:\ProgramData\Varo holds what later runs and tools act on as administrator or SYSTEM (the
// journal, the lock, agent.toml, the log), and any user can create it on a machine without the
// agent. An elevated run settles it before it writes a line there, before the machine lock and
// before any change: made with its protected security in the creating call, secured in place
// only where nobody else could hold a handle that changes it, otherwise moved aside and made
// afresh, and refused when it can be neither.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ports.h"

namespace varo {

struct DataFolder {
  enum class State {
    Made,            // absent, now made with the protected security from the creating call on
    SecuredInPlace,  // administrators' own, and nobody else could take control of it
    MadeAfresh,      // someone else's, moved aside under a unique name; a new one made
    Refused,         // neither: the run must stop before the lock and before any change
  };
  State state = State::Refused;
  // What was done on the way (entries moved aside, entries left alone), for the log.
  std::vector<std::string> notes;
  // Refused: what is wrong with the folder, and that an administrator must remove it.
  std::string refusal;
};

// ".moved-{pid hex}-{unix nanoseconds hex}": never an existing name, so moving aside never
// replaces anything; the original name stays in front for whoever looks into it.
std::string aside_suffix(System& sys);

DataFolder prepare_data_folder(System& sys);

// The entries of the data folder that a run reads or writes: one of them that someone else
// owns and that cannot be moved aside stops the run; any other is only left alone.
bool run_uses_data_entry(std::string_view name);

}  // namespace varo
