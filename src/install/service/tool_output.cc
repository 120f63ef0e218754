/*
 * Helpers that read what Windows command-line tools print: stdout and stderr decoded and joined,
 * trimmed lines, words split on Unicode white space, "KEY : value" lines, the error number after
 * "FAILED ", and strict unsigned 32-bit numbers.
 */
#include "install/service/tool_output.h"

#include "core/text.h"

namespace varo {

std::string output_text(const CommandOutput& out) {
  return decode_output(out.stdout_bytes) + decode_output(out.stderr_bytes);
}

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(text)) lines.push_back(trim_unicode(line));
  return lines;
}

// Bytes that do not decode to a valid code point are kept inside the current word.
std::vector<std::string> split_whitespace(std::string_view text) {
  // A code point is white space when trimming it leaves nothing: one definition for both.
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    const CodePoint cp = code_point_at(text, i);
    if (cp.valid && is_unicode_space(cp.value)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += text.substr(i, cp.length);
    }
    i += cp.length;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The trimmed line "STATE : 4 RUNNING" with key "STATE" leaves ": 4 RUNNING"; the leading colons
// are dropped and the rest trimmed again, giving "4 RUNNING". A line that does not start with the
// key gives nullopt.
std::optional<std::string> value_after_key(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  std::string rest = trim_unicode(line.substr(key.size()));
  size_t colons = rest.find_first_not_of(':');
  rest = colons == std::string::npos ? std::string() : rest.substr(colons);
  return trim_unicode(rest);
}

// stdout is searched before stderr for "FAILED " followed by digits, as in "FAILED 1060:", which
// gives 1060; an occurrence without digits is skipped. Without one, a non-zero exit code is the
// number, and exit 0 gives nullopt.
std::optional<uint32_t> tool_error_code(const CommandOutput& out) {
  constexpr std::string_view kFailed = "FAILED ";
  for (const std::string& text : {decode_output(out.stdout_bytes), decode_output(out.stderr_bytes)}) {
    for (size_t at = text.find(kFailed); at != std::string::npos; at = text.find(kFailed, at + 1)) {
      const size_t digits = at + kFailed.size();
      const size_t end = text.find_first_not_of("0123456789", digits);
      if (end == digits) continue;
      const size_t length = end == std::string::npos ? std::string::npos : end - digits;
      if (auto code = parse_u32(std::string_view(text).substr(digits, length))) return code;
    }
  }
  if (out.exit_code != 0) return out.exit_code;
  return std::nullopt;
}

Error tool_failure(std::string_view what, const CommandOutput& out) {
  std::string message = std::string(what) + " failed: " + output_text(out);
  if (auto code = tool_error_code(out)) return Error(std::move(message), *code);
  return Error(std::move(message));
}

// One leading '+' is allowed, then digits only; an empty text, spaces or any value above
// 4294967295 give nullopt, the limit being checked after each digit so the 64-bit sum never
// overflows.
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace varo
