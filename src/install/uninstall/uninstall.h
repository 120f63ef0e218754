// install/uninstall: removes the agent from the device, after finishing any cut-off run.
//
// Removing the agent from a device: the service, the support banner's logon registration, the
// install folder and the agent's files in the data folder (the installer log stays, with the
// uninstall's run in it). Needs no settings: an agent that lost its portal can still be removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "install/install_outcome.h"
#include "install/progress.h"
#include "platform/ports.h"

namespace varo {

struct UninstallOutcome {
  // Everything of the agent is gone; `was_installed` is false when there was nothing to remove.
  struct Removed {
    bool was_installed = true;
  };
  // The removal stopped before the point of no return and put the agent back: it runs as before.
  struct KeptAgent {
    std::string message;
  };
  // As for an install: the error, and whether another run holds the machine.
  using Failed = InstallOutcome::Failed;
  // An elevated copy owns the run; its exit status when it was waited for.
  using HandedOver = InstallOutcome::HandedOver;
  std::variant<Removed, KeptAgent, Failed, HandedOver> value;
};

// The text refusing an uninstall while a one-time support session runs.
extern const char* const kSupportSessionRunningMessage;

// The whole uninstall, under the machine lock. `arguments` is the command line without the
// program, for the elevated copy; `wait` makes an unelevated run wait for that copy.
//  - Refused before any change while a support session runs, or while another run holds the
//    machine.
//  - The service is stopped through the service manager (recovery actions off first) and
//    leftover agent processes are swept; a failure there puts the service back as it was.
//  - Deleting the service is the point of no return: a failure to delete it starts the agent
//    again (KeptAgent); after it, the Run value, the support copy and the files go, and a file
//    that cannot be deleted fails the run with its path (a second run finishes the removal).
UninstallOutcome run_uninstall(System& sys, const std::vector<std::string>& arguments, bool wait,
                               ProgressSink& progress);

}  // namespace varo
