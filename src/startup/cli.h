// The installer's command line: a small hand-written parser that behaves like the usual
// option parsers (help screen on -h/--help, usage errors with status 2).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varo {

struct Cli {
  std::optional<std::string> server;
  std::optional<std::string> site;
  std::optional<std::string> code;
  std::optional<std::string> support_mode;
  bool non_interactive = false;
  bool banner_only = false;
  bool uninstall = false;

  friend bool operator==(const Cli&, const Cli&) = default;
};

// What ends the process instead of a Cli: the help screen (standard output, status 0) or a
// usage error (standard error, status 2). `text` ends with a line break.
struct CliExit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

// `args` is the process's argument list; the first element is the program's own path.
std::expected<Cli, CliExit> parse_command_line(const std::vector<std::string>& args);

// The help screen for a program started under `program_name` (file name only).
std::string help_screen(std::string_view program_name);

// The file-name part of the first argument, as the usage line shows it.
std::string program_name_of(const std::vector<std::string>& args);

}  // namespace varo
