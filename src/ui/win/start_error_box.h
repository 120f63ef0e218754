// The message box of a window run that cannot start: a double-click has no console, so the
// error printed on standard error would otherwise reach nobody.
#pragma once

#include <string_view>

namespace varo::win {

// Blocks until the user dismisses the box.
void show_start_error(std::string_view message);
// The outcome of a run started without a console (an uninstall from Installed apps).
void show_outcome(std::string_view message, bool failed);

}  // namespace varo::win
