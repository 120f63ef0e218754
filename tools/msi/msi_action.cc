#include "msi/msi_action.h"

#include "core/text.h"

namespace varo::msi {

namespace {

constexpr unsigned kErrorSuccess = 0;
constexpr unsigned kErrorInstallFailure = 1603;

// Every field, an empty last one included: a property left empty is still a field.
std::vector<std::string_view> fields_of(std::string_view data) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t end = data.find('\n', start);
    fields.push_back(data.substr(start, end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

}  // namespace

std::optional<InstallerRun> installer_run_from(std::string_view action_data) {
  std::vector<std::string_view> fields = fields_of(action_data);
  if (fields.size() < 2 || fields[0].empty()) return std::nullopt;
  InstallerRun run{std::string(fields[0]), {}};
  if (fields[1] == "uninstall" && fields.size() == 2) {
    run.args = {"--uninstall", "--non-interactive"};
    return run;
  }
  if (fields[1] != "install" || fields.size() != 6) return std::nullopt;
  run.args = {"--non-interactive"};
  constexpr std::string_view kOptions[] = {"--server=", "--code=", "--site=", "--support-mode="};
  for (size_t i = 0; i < std::size(kOptions); ++i)
    if (!fields[2 + i].empty()) run.args.push_back(std::string(kOptions[i]) + std::string(fields[2 + i]));
  return run;
}

unsigned msi_result_of(int installer_status) {
  return installer_status == 0 ? kErrorSuccess : kErrorInstallFailure;
}

std::string result_line_of(std::string_view output) {
  std::vector<std::string_view> lines = split_lines(output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!trim_unicode(*it).empty()) return std::string(*it);
  return "";
}

}  // namespace varo::msi
