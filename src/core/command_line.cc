#include "core/command_line.h"

#include "core/text.h"

namespace varo {

std::string quote_argument(std::string_view arg) {
  bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (quoted) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Before the closing quote the backslashes would escape it, so they are doubled.
  out.append(quoted ? backslashes * 2 : backslashes, '\\');
  if (quoted) out += '"';
  return out;
}

namespace {

bool is_cmd(std::string_view program) {
  size_t slash = program.find_last_of("\\/");
  std::string name = ascii_lower(slash == std::string_view::npos ? program : program.substr(slash + 1));
  return name == "cmd.exe" || name == "cmd";
}

}  // namespace

std::string build_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line = "\"";
  line += program;
  line += '"';
  for (size_t i = 0; i < args.size(); ++i) {
    line += ' ';
    // cmd.exe does not read its command line by the C runtime's rules: after /C it drops the
    // first and the last quote and runs the rest as typed, so \" would reach the command as
    // a backslash and a quote and split a quoted path. The command text goes in as written.
    if (is_cmd(program) && i > 0 && ascii_lower(args[i - 1]) == "/c") {
      line += '"';
      for (size_t k = i; k < args.size(); ++k) line += (k > i ? " " : "") + args[k];
      line += '"';
      break;
    }
    line += quote_argument(args[i]);
  }
  return line;
}

namespace {

bool is_absolute(std::string_view dir) {
  bool drive = dir.size() >= 3 && ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z')) &&
               dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/');
  bool unc = dir.size() >= 2 && (dir[0] == '\\' || dir[0] == '/') && (dir[1] == '\\' || dir[1] == '/');
  return drive || unc;
}

}  // namespace

std::vector<std::string> split_search_path(std::string_view path_value) {
  std::vector<std::string> dirs;
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t end = path_value.find(';', start);
    if (end == std::string_view::npos) end = path_value.size();
    std::string entry = trim_unicode(path_value.substr(start, end - start));
    // Windows accepts PATH entries written in double quotes.
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"')
      entry = entry.substr(1, entry.size() - 2);
    if (is_absolute(entry)) dirs.push_back(std::move(entry));
    start = end + 1;
  }
  return dirs;
}

std::optional<std::string> resolve_program(std::string_view name,
                                           const std::vector<std::string>& directories,
                                           const std::function<bool(const std::string&)>& exists) {
  if (name.find_first_of("\\/") != std::string_view::npos) return std::string(name);
  if (name.empty()) return std::nullopt;
  std::string file(name);
  if (file.find('.') == std::string::npos) file += ".exe";
  for (const std::string& dir : directories) {
    std::string candidate = join_path(dir, file);
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace varo
