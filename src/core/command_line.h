// Building a Windows command line and finding the program to run: the portable half of the
// command runner. The Win32 runner supplies the directories and the file test.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varo {

// One argument as the Microsoft C runtime and CommandLineToArgvW read it back: quoted when
// empty or holding a space or tab; a quote becomes \" with the backslashes before it doubled;
// backslashes before the closing quote are doubled.
std::string quote_argument(std::string_view arg);
// The program name as written, in double quotes, then each argument after one space. For
// cmd.exe the command text after /C is written as given, inside one pair of quotes, the form
// cmd.exe itself reads back unchanged.
std::string build_command_line(std::string_view program, const std::vector<std::string>& args);

// The directories of a PATH value in order. Empty and relative entries are dropped: an empty
// entry means the current directory to Windows, and a relative one resolves against it.
std::vector<std::string> split_search_path(std::string_view path_value);

// A name with a slash or backslash is returned unchanged. A bare name (".exe" appended when it
// has no extension) is looked up in each directory in order; the first existing file wins.
// nullopt when nothing is found.
std::optional<std::string> resolve_program(std::string_view name,
                                           const std::vector<std::string>& directories,
                                           const std::function<bool(const std::string&)>& exists);

}  // namespace varo
