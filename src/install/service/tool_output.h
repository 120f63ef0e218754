// Reading the text output of the Windows tools (sc.exe, tasklist, powershell): lines, words
// and the unsigned numbers they print. Input is decoded UTF-8 (decode_output).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

// A tool's standard output and standard error, each decoded, run together: how a failed tool's
// message shows what it said.
std::string output_text(const CommandOutput& out);
// Split at line feeds; each line trimmed of surrounding white space (a CR included).
std::vector<std::string> trimmed_lines(std::string_view text);
// Words separated by runs of Unicode white space.
std::vector<std::string> split_whitespace(std::string_view text);
// "STATE  : 4  RUNNING" with key "STATE" gives "4  RUNNING": the rest after the key, trimmed,
// stripped of every leading ':' and trimmed again. nullopt when the line does not begin with key.
std::optional<std::string> value_after_key(std::string_view line, std::string_view key);
// The error number of a tool that failed: the "FAILED <n>:" sc.exe prints where it says it (a
// wrapper that runs it may end with a status of its own), else its exit status; nullopt when it
// succeeded and said no number.
std::optional<uint32_t> tool_error_code(const CommandOutput& out);
// The failure of a tool that ran: "{what} failed: {its output}", carrying its error number.
Error tool_failure(std::string_view what, const CommandOutput& out);
// ASCII decimal digits with an optional leading '+', at most 4294967295; anything else is nullopt.
std::optional<uint32_t> parse_u32(std::string_view text);

}  // namespace varo
