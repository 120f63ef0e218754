// Text helpers shared by every layer: UTF-8 in, UTF-8 out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varo {

// UTF-8 decoding of tool output: every invalid sequence becomes U+FFFD, valid input is unchanged.
std::string decode_output(std::string_view bytes);
// Whether the bytes are well-formed UTF-8, the text decode_output leaves as it is.
bool is_utf8(std::string_view bytes);

// One step through UTF-8 text. `valid` is false where the byte at `at` does not begin a complete
// sequence; that step is then the one byte, with the byte itself as its value.
struct CodePoint {
  char32_t value = 0;
  size_t length = 1;
  bool valid = true;
};
CodePoint code_point_at(std::string_view text, size_t at);
// Whether a code point is white space (Unicode's White_Space property).
bool is_unicode_space(char32_t cp);
// Only A-Z change; every other byte (non-ASCII included) is kept.
std::string ascii_lower(std::string_view text);
// Removes leading and trailing Unicode white space (White_Space property) from UTF-8 text.
std::string trim_unicode(std::string_view text);
bool contains(std::string_view haystack, std::string_view needle);
// Joins a Windows directory and a file name with one backslash.
std::string join_path(std::string_view dir, std::string_view name);
// Everything before the last backslash or slash; empty when there is none.
std::string parent_directory(std::string_view path);
std::string to_hex_lower(uint64_t value);
// Two lower-case hexadecimal digits a byte.
std::string bytes_hex_lower(std::string_view bytes);
// The text in double quotes, as the log and diagnostics show values: quotes, backslashes, \n,
// \r, \t and \0 escaped, every other control character (C0, DEL, C1) as \u{hex}.
std::string quoted_for_display(std::string_view text);
// UTF-16 LE with a byte order mark, the encoding Windows' tools expect of task XML and .reg
// files. Invalid UTF-8 becomes U+FFFD first, as decode_output makes it.
std::string utf16le_with_bom(std::string_view utf8);
// The lines of a text, split at LF with a CR before it dropped; no line after a final LF.
// With `lone_cr_breaks`, a CR on its own ends a line too, as .NET's and PowerShell's line
// readers take it.
std::vector<std::string_view> split_lines(std::string_view text, bool lone_cr_breaks = false);

}  // namespace varo
