// The elevation gate at the start of every install run. The executable asks for no elevation
// when it is loaded; an unelevated run starts an elevated copy of itself through the shell
// (the UAC prompt), with the same arguments, and leaves the run to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "install/progress.h"
#include "platform/ports.h"

namespace varo {

struct Elevation {
  // This process has administrator rights and goes on.
  bool elevated = false;
  // Otherwise an elevated copy owns the run: its exit status when it was waited for.
  std::optional<uint32_t> copy_status;

  static Elevation here() { return {true, std::nullopt}; }
  static Elevation handed_over(std::optional<uint32_t> status) { return {false, status}; }
};

// Elevated when the process already is; otherwise starts the elevated copy with `arguments`
// (the command line as given, without the program) and, with `wait`, waits for it to end.
// Fails when elevation could not be had. Never ends the process: its front end does.
Result<Elevation> ensure_elevated(System& sys, const std::vector<std::string>& arguments, bool wait,
                                  ProgressSink& progress);

// The reason given for a copy that could not be started elevated.
Error elevation_refused(uint32_t launch_error);

}  // namespace varo
