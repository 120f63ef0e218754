#include "core/redact.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/text.h"

namespace varo {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encoding as a URL or a form body carries it: `space_as_plus` for the form flavour.
std::string percent_encoded(std::string_view secret, const char* hex, bool space_as_plus) {
  std::string out;
  for (unsigned char c : secret) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

void append_u_escape(std::string& out, uint32_t unit, const char* hex) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 15]);
}

// The text of a JSON string holding `secret`, without its quotes; `ascii_only` writes every
// code point above 0x7F as \u escapes (surrogate pairs beyond the basic plane), as JSON writers
// asked for ASCII output do.
std::string json_escaped(std::string_view secret, const char* hex, bool ascii_only) {
  std::string out;
  for (size_t at = 0; at < secret.size();) {
    const size_t start = at;
    const CodePoint cp = code_point_at(secret, at);
    at += cp.length;
    if (!cp.valid || cp.value >= 0x80) {
      if (!cp.valid || !ascii_only) {
        out.append(secret.substr(start, at - start));
      } else if (cp.value < 0x10000) {
        append_u_escape(out, cp.value, hex);
      } else {
        append_u_escape(out, 0xD800 + ((cp.value - 0x10000) >> 10), hex);
        append_u_escape(out, 0xDC00 + ((cp.value - 0x10000) & 0x3FF), hex);
      }
      continue;
    }
    switch (cp.value) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp.value < 0x20) append_u_escape(out, cp.value, hex);
        else out.push_back(static_cast<char>(cp.value));
    }
  }
  return out;
}

// A byte that continues a word, a number or an identifier next to a short key: "1" inside "12",
// "v1" or "a-1" is not the key "1".
bool joins(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Whether the occurrence at `at` stands on its own: neither neighbour joins it.
bool stands_alone(std::string_view text, size_t at, size_t length) {
  if (at > 0 && joins(static_cast<unsigned char>(text[at - 1]))) return false;
  const size_t end = at + length;
  return end >= text.size() || !joins(static_cast<unsigned char>(text[end]));
}

}  // namespace

std::vector<std::string> withheld_forms(std::string_view secret) {
  if (secret.empty()) return {};
  std::vector<std::string> forms;
  auto add = [&forms](std::string form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  add(std::string(secret));
  for (const char* hex : {kUpperHex, kLowerHex}) {
    add(percent_encoded(secret, hex, false));
    add(percent_encoded(secret, hex, true));
    add(json_escaped(secret, hex, false));
    add(json_escaped(secret, hex, true));
  }
  // Longest first: where two forms start at the same byte, the whole of the longer one goes.
  std::stable_sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return forms;
}

std::string withhold(std::string_view text, std::string_view secret) {
  const std::vector<std::string> forms = withheld_forms(secret);
  if (forms.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t at = std::string_view::npos, length = 0;
    for (const std::string& form : forms) {
      size_t found = text.find(form, start);
      // A short key is also a common piece of text ("1" in every PID and count): it is withheld
      // only where it stands alone, so that the output stays readable.
      if (secret.size() < kShortKeyBytes)
        while (found != std::string_view::npos && !stands_alone(text, found, form.size()))
          found = text.find(form, found + 1);
      if (found < at) {
        at = found;
        length = form.size();
      }
    }
    if (at == std::string_view::npos) break;
    out.append(text, start, at - start);
    out += kEnrollmentKeyPlaceholder;
    start = at + length;
  }
  out.append(text, start);
  return out;
}

}  // namespace varo
