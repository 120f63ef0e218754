// The install flow: brings the machine, whatever state it is in, to the point where the
// server's current agent build runs as the service VaroAgent, enrolled into its site; or fails
// with a precise reason, putting the previous build back when the new one does not start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"
#include "main/settings.h"
#include "platform/ports.h"

namespace varo {

struct InstallOutcome {
  // The new build runs; the service's process id when the check saw one.
  struct Installed {
    std::optional<uint32_t> pid;
  };
  // The new build did not start and the previous one was put back.
  struct RolledBack {
    std::string message;
  };
  struct Failed {
    Error error;
  };
  std::variant<Installed, RolledBack, Failed> value;

  static InstallOutcome installed(std::optional<uint32_t> pid) { return {Installed{pid}}; }
  static InstallOutcome rolled_back(std::string message) { return {RolledBack{std::move(message)}}; }
  static InstallOutcome failed(Error error) { return {Failed{std::move(error)}}; }

  const Installed* if_installed() const { return std::get_if<Installed>(&value); }
  const RolledBack* if_rolled_back() const { return std::get_if<RolledBack>(&value); }
  const Failed* if_failed() const { return std::get_if<Failed>(&value); }
};

// Runs every stage in order on the calling thread; waits go through the Clock port. Progress
// goes to standard output, recoverable problems to the installer log. An unelevated run may end
// the process here (an elevated copy takes over).
InstallOutcome run_install(System& sys, const InstallSettings& settings);

}  // namespace varo
