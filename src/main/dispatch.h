// Start-up and the choice between the three front ends (banner, console install, window).
// The Win32 entry (main.cc) only attaches the console, converts the arguments and wires
// the front ends; everything else here is portable and tested on the fake Windows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "startup/cli.h"
#include "startup/settings.h"
#include "platform/ports.h"

namespace varo {

enum class RunMode { BannerOnly, Console, Window };

// What the window and the banner are told to label themselves with.
struct WindowLabel {
  std::optional<std::string> server_url;  // absent: the support-session look
  std::string detail;                     // installer look: the site ID (may be empty)

  friend bool operator==(const WindowLabel&, const WindowLabel&) = default;
};

RunMode run_mode_of(const Cli& cli);
// The label of a window run: the installer look for persistent runs, the session look for ad_hoc.
WindowLabel window_label_for(const InstallSettings& settings);

// The front ends the entry wires in. The banner and the window return their exit status; the
// console driver runs the install to its end and ends the process itself on failure.
struct FrontEnds {
  std::function<int(WindowLabel)> banner;
  std::function<int(WindowLabel, InstallSettings)> window;
  std::function<Status(InstallSettings)> console;
};

// Front ends that this build does not have yet: each says so on standard error and the run
// ends with status 1, so nothing pretends that an install ran.
FrontEnds unavailable_front_ends(System& sys);

// Runs one front end to its end. Settings errors and non-zero front-end statuses end the
// process through Host::exit_process.
Status dispatch_run_mode(System& sys, Cli cli, const FrontEnds& front_ends);

// "Error: msg" and, when there are causes, the "Caused by:" block; ends with a line break.
std::string error_report(const Error& error);

// Start-up after the console is attached: log set-up, command line, dispatch. Returns the exit
// status (paths that end the process early do so through Host::exit_process).
int run_installer(System& sys, const std::vector<std::string>& args, const FrontEnds& front_ends);

}  // namespace varo
