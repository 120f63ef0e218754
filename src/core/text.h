// Text helpers shared by every layer: UTF-8 in, UTF-8 out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varo {

// UTF-8 decoding of tool output: every invalid sequence becomes U+FFFD, valid input is unchanged.
std::string decode_output(std::string_view bytes);
// Only A-Z change; every other byte (non-ASCII included) is kept.
std::string ascii_lower(std::string_view text);
// Removes leading and trailing Unicode white space (White_Space property) from UTF-8 text.
std::string trim_unicode(std::string_view text);
bool contains(std::string_view haystack, std::string_view needle);
// Joins a Windows directory and a file name with one backslash.
std::string join_path(std::string_view dir, std::string_view name);
std::string to_hex_lower(uint64_t value);
// UTF-16 LE with a byte order mark, the encoding Windows' tools expect of task XML and .reg
// files. Invalid UTF-8 becomes U+FFFD first, as decode_output makes it.
std::string utf16le_with_bom(std::string_view utf8);
// The lines of a text, split at LF with a CR before it dropped; no line after a final LF.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace varo
