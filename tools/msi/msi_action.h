// What varo-agent.msi's custom action does with the installer, apart from the Windows Installer
// calls around it: which arguments the installer gets from the package's properties, and how
// its exit status becomes the package's result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varo::msi {

// The deferred action reads one value, CustomActionData, written by the package as lines:
//   the installer's path, then "install" and the SERVER, CODE, SITE and SUPPORTMODE properties,
//   or the installer's path, then "uninstall".
struct InstallerRun {
  std::string program;
  std::vector<std::string> args;
};

// nullopt when the data is not one of the two forms above. A property left empty counts as not
// given, so the installer falls back to its own defaults rather than refusing an empty value.
std::optional<InstallerRun> installer_run_from(std::string_view action_data);

// The Windows Installer result of the action: success only when the installer succeeded;
// anything else fails the package, which rolls it back.
unsigned msi_result_of(int installer_status);

// What the package's log keeps of the installer's output: its last non-empty line, which is the
// result line of a scripted run (the enrollment key never appears in it).
std::string result_line_of(std::string_view output);

}  // namespace varo::msi
