#include "core/error.h"

#include <cstdio>

#include "core/text.h"

namespace varo {

Error Error::context(std::string context) const& {
  Error out = *this;
  return std::move(out).context(std::move(context));
}

Error Error::context(std::string context) && {
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

std::string Error::one_line() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

// Readers of a result line (.NET's ReadLine, PowerShell) break lines at CR, LF and CR LF alike:
// a lone CR left in the line would make them see a last line without its prefix.
std::string join_lines(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text, /*lone_cr_breaks=*/true);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += " | ";
    out += lines[i];
  }
  return out;
}

std::string Error::result_line() const { return join_lines(one_line()); }

std::string Error::caused_by_report() const {
  std::string out = message();
  if (chain_.size() <= 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    " + chain_[1];
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "\n%5zu: ", i - 1);
    out += prefix + chain_[i];
  }
  return out;
}

}  // namespace varo
