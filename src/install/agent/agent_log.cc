#include "install/agent/agent_log.h"

#include <string_view>
#include <vector>

#include "core/locations.h"
#include "core/redact.h"
#include "core/text.h"

namespace varo {

namespace {

// The whole log read as UTF-8 text, or why it could not be.
Result<std::string> read_agent_log(System& sys) {
  auto bytes = sys.files.read_file(where::kAgentLog);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!is_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

// The last `count` lines; a final line feed ends the last line instead of starting an empty one.
std::vector<std::string_view> last_lines(std::string_view text, size_t count) {
  std::vector<std::string_view> lines = split_lines(text);
  size_t first = lines.size() > count ? lines.size() - count : 0;
  return {lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end()};
}

std::string excerpt(std::string_view text, size_t count) {
  auto lines = last_lines(text, count);
  std::string out = "\t--- last " + std::to_string(lines.size()) + " line(s) of " + where::kAgentLog + " ---\n";
  for (auto line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

Result<std::string> agent_log_tail(System& sys, size_t lines, std::string_view withheld) {
  auto text = read_agent_log(sys);
  if (!text)
    return fail(std::move(text.error()).context(std::string("Could not read ") + where::kAgentLog));
  return withhold(excerpt(*text, lines), withheld);
}

std::string agent_log_tail_text(System& sys, size_t lines, std::string_view withheld) {
  auto tail = agent_log_tail(sys, lines, withheld);
  if (!tail) {
    // Built by appending: "(" + std::string makes g++ 12 warn (-Wrestrict) about the
    // library's insert at the front, though it is sound.
    std::string text = "(";
    text.append(tail.error().one_line()).append(")");
    return text;
  }
  return std::move(*tail);
}

}  // namespace varo
