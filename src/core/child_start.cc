#include "core/child_start.h"

#include <algorithm>

#include "core/text.h"

namespace varo {

std::optional<std::string> system_tool_dir(std::string_view program, std::string_view system_dir) {
  std::string name = ascii_lower(program);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (name == "powershell") return join_path(system_dir, R"(WindowsPowerShell\v1.0)");
  for (const char* tool : {"sc", "tasklist", "taskkill", "cmd", "reg", "schtasks", "openfiles", "findstr"})
    if (name == tool) return std::string(system_dir);
  return std::nullopt;
}

namespace {

// The name of an entry; a leading "=" belongs to the name (the per-drive entries).
std::string_view entry_name(std::string_view entry) {
  size_t eq = entry.find('=', 1);
  return entry.substr(0, eq == std::string_view::npos ? entry.size() : eq);
}

// Windows orders the block by the upper-cased names: "_X" sorts after "Z", not before "A".
bool name_before(std::string_view a, std::string_view b) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) {
    return static_cast<unsigned char>(upper(x)) < static_cast<unsigned char>(upper(y));
  });
}

}  // namespace

std::vector<std::string> environment_with(std::vector<std::string> entries, std::string_view name,
                                          std::string_view value) {
  const std::string wanted = ascii_lower(name);
  std::erase_if(entries, [&](const std::string& e) { return ascii_lower(entry_name(e)) == wanted; });
  entries.push_back(std::string(name) + "=" + std::string(value));
  std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    return name_before(entry_name(a), entry_name(b));
  });
  return entries;
}

}  // namespace varo
