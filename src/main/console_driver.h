// The console front end (--non-interactive): header, the install flow, the agent log excerpt,
// the outcome, and one result line for scripts as the last line of standard output.
#pragma once

#include <string>
#include <string_view>

#include "startup/settings.h"
#include "platform/ports.h"

namespace varo {

// Returns after a successful install (exit status 0 is the caller's); ends the process with 1
// after a failed run and with 2 after a rolled-back one.
void run_console_install(System& sys, const InstallSettings& settings);

// The lines of a text joined with " | " (a final line break adds no empty line), so that a
// multi-line reason stays one result line.
std::string result_line_form(std::string_view text);

}  // namespace varo
