// What one install run came to. The flow produces it; the front ends turn it into their texts,
// the result line for scripts and the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"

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
    // Another install run holds the machine: this one changed nothing.
    bool another_run_in_progress = false;
  };
  // This copy had no administrator rights and started an elevated copy of itself, which owns
  // the run from here: nothing was installed by this process. A console run waits for the copy
  // and reports its exit status.
  struct HandedOver {
    std::optional<uint32_t> copy_status;
  };
  std::variant<Installed, RolledBack, Failed, HandedOver> value;

  static InstallOutcome installed(std::optional<uint32_t> pid) { return {Installed{pid}}; }
  static InstallOutcome rolled_back(std::string message) { return {RolledBack{std::move(message)}}; }
  static InstallOutcome failed(Error error) { return {Failed{std::move(error), false}}; }
  static InstallOutcome busy(Error error) { return {Failed{std::move(error), true}}; }
  static InstallOutcome handed_over(std::optional<uint32_t> copy_status) {
    return {HandedOver{copy_status}};
  }

  const Installed* if_installed() const { return std::get_if<Installed>(&value); }
  const RolledBack* if_rolled_back() const { return std::get_if<RolledBack>(&value); }
  const Failed* if_failed() const { return std::get_if<Failed>(&value); }
  bool handed_over_to_elevated_copy() const { return std::holds_alternative<HandedOver>(value); }
  const HandedOver* if_handed_over() const { return std::get_if<HandedOver>(&value); }
};

}  // namespace varo
