// What is gathered when the agent binary cannot be replaced.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

std::string run_for_diagnostics(System& sys, std::string_view program, std::string_view arg1,
                                std::string_view arg2);
std::string collect_copy_diagnostics(System& sys, std::string_view destination, const Error& copy_error);
// The same block for a rename of the staged build over `destination` that failed: its header
// names the rename, the sections are the copy's, so that support's searches find both.
std::string collect_rename_diagnostics(System& sys, std::string_view source, std::string_view destination,
                                       const Error& rename_error);
void append_diagnostics_to_log(System& sys, std::string_view text);

}  // namespace varo
