#include "core/version_order.h"

#include <algorithm>
#include <vector>

namespace varo {

namespace {

// A version has no business being longer; it also bounds the work of a hostile text.
constexpr size_t kMaximumVersionSize = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view text) {
  for (char c : text)
    if (!is_digit(c)) return false;
  return !text.empty();
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Numbers of any length compare by value: without their leading zeros, the longer is larger.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

struct Parsed {
  std::vector<std::string_view> release;
  std::optional<std::vector<std::string_view>> pre_release;
};

std::optional<Parsed> parse(std::string_view text) {
  if (text.empty() || text.size() > kMaximumVersionSize) return std::nullopt;
  Parsed parsed;
  size_t dash = text.find('-');
  for (std::string_view part : split_dots(text.substr(0, dash)))
    if (!all_digits(part)) return std::nullopt;
  parsed.release = split_dots(text.substr(0, dash));
  if (dash != std::string_view::npos) {
    std::vector<std::string_view> identifiers = split_dots(text.substr(dash + 1));
    for (std::string_view identifier : identifiers) {
      if (identifier.empty()) return std::nullopt;
      for (char c : identifier)
        if (!is_identifier_char(c)) return std::nullopt;
    }
    parsed.pre_release = std::move(identifiers);
  }
  return parsed;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a), b_number = all_digits(b);
  if (a_number && b_number) return compare_numbers(a, b);
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

bool is_ordered_version(std::string_view text) { return parse(text).has_value(); }

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse(a), y = parse(b);
  if (!x || !y) return std::nullopt;
  const size_t parts = std::max(x->release.size(), y->release.size());
  for (size_t i = 0; i < parts; ++i) {
    std::string_view p = i < x->release.size() ? x->release[i] : "0";
    std::string_view q = i < y->release.size() ? y->release[i] : "0";
    if (auto order = compare_numbers(p, q); order != 0) return order;
  }
  if (!x->pre_release || !y->pre_release) {
    if (x->pre_release.has_value() == y->pre_release.has_value()) return std::strong_ordering::equal;
    return x->pre_release ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  const auto& p = *x->pre_release;
  const auto& q = *y->pre_release;
  for (size_t i = 0; i < p.size() && i < q.size(); ++i)
    if (auto order = compare_identifiers(p[i], q[i]); order != 0) return order;
  return p.size() <=> q.size();
}

std::string file_version_text(uint32_t most_significant, uint32_t least_significant) {
  return std::to_string(most_significant >> 16) + "." + std::to_string(most_significant & 0xFFFF) + "." +
         std::to_string(least_significant >> 16) + "." + std::to_string(least_significant & 0xFFFF);
}

}  // namespace varo
