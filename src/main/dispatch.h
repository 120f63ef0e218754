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

enum class RunMode { BannerOnly, Uninstall, Console, Window };

// What the window and the banner are told to label themselves with.
struct WindowLabel {
  std::optional<std::string> server_url;  // absent: the support-session look
  std::string detail;                     // installer look: the site ID (may be empty)

  friend bool operator==(const WindowLabel&, const WindowLabel&) = default;
};

RunMode run_mode_of(const Cli& cli);
// The label of a window run: the installer look for persistent runs, the session look for ad_hoc.
WindowLabel window_label_for(const InstallSettings& settings);

// The front ends the entry wires in. Each returns its exit status; the console's error means
// it could not run at all (reported with its causes, status 1).
struct FrontEnds {
  std::function<int(WindowLabel)> banner;
  std::function<int(WindowLabel, InstallSettings)> window;
  std::function<Result<int>(InstallSettings)> console;
  // A window run that cannot start (a settings error): whoever double-clicked has no console,
  // so the window front end shows the printed error as well. May be empty.
  std::function<void(const Error&)> window_start_failed;
  // --uninstall: the command line without the program (for an elevated copy), and whether it
  // is a scripted run.
  std::function<int(std::vector<std::string>, bool)> uninstall;
};

// Runs one front end to its end and returns the exit status: the front end's own, or 1 after a
// settings error or a console that could not run. `arguments` is the command line without the
// program, for an elevated copy.
int dispatch_run_mode(System& sys, Cli cli, std::vector<std::string> arguments, const FrontEnds& front_ends);

// "Error: msg" and, when there are causes, the "Caused by:" block; ends with a line break.
std::string error_report(const Error& error);

// Start-up after the console is attached: log set-up, command line, dispatch. Returns the exit
// status; only the entry ends the process.
int run_installer(System& sys, const std::vector<std::string>& args, const FrontEnds& front_ends);

}  // namespace varo
