#include "install/tool_output.h"

#include "core/text.h"

namespace varo {

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(trim_unicode(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> split_whitespace(std::string_view text) {
  // A code point is white space when trimming it leaves nothing: one definition for both.
  std::vector<std::string> words;
  std::string word;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > text.size()) n = 1;
    std::string_view code_point = text.substr(i, n);
    if (trim_unicode(code_point).empty()) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += code_point;
    }
    i += n;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::optional<std::string> value_after_key(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  std::string rest = trim_unicode(line.substr(key.size()));
  size_t colons = rest.find_first_not_of(':');
  rest = colons == std::string::npos ? std::string() : rest.substr(colons);
  return trim_unicode(rest);
}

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
