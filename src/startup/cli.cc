#include "startup/cli.h"

#include <algorithm>

namespace varo {

namespace {

struct OptionSpec {
  std::string_view long_name;   // without the leading "--"
  std::string_view value_name;  // empty for flags
  bool shown;
  std::string_view help;
};

// The order of the help screen.
constexpr OptionSpec kOptions[] = {
    {"server", "SERVER", true,
     "Override the server URL. When the .exe was produced by the portal's \"Download Windows "
     "installer\" button the URL is embedded in a small footer at the end of the file (a \"PE "
     "overlay\"); this flag is only needed for ad-hoc / scripted runs"},
    {"site", "SITE", true,
     "Site UUID this endpoint belongs to. Same precedence rules as `--server`; usually picked up "
     "from the embedded footer"},
    {"code", "CODE", true,
     "Enrollment code. Same precedence rules as `--server` / `--site`; the seamless-enroll path "
     "reads it from the embedded footer and this flag is only needed when the .exe is the "
     "un-stamped vanilla build (e.g. running it manually for debugging)"},
    {"support-mode", "SUPPORT_MODE", true, "Override support lifecycle for scripted portal downloads"},
    {"non-interactive", "", true, "Skip user-facing prompts and use console/script path"},
    {"uninstall", "", true,
     "Remove the Varo agent from this device (its service, files and support-session registration); needs no server "
     "URL or key. With --non-interactive the last line is UNINSTALL_OK or UNINSTALL_FAILED:<reason>"},
    {"banner-only", "", false, "Restart only the ad-hoc support banner after user logon"},
};
constexpr size_t kOptionCount = std::size(kOptions);

constexpr std::string_view kAbout = "Install or update the Varo endpoint agent (Windows).";
constexpr std::string_view kHelpHelp = "Print help";

// "--server <SERVER>", the form both the help screen and the usage errors use.
std::string option_display(const OptionSpec& o) {
  std::string s = "--" + std::string(o.long_name);
  if (!o.value_name.empty()) s += " <" + std::string(o.value_name) + ">";
  return s;
}

std::string usage_line(std::string_view program) {
  return "Usage: " + std::string(program) + " [OPTIONS]\n";
}

CliExit usage_error(std::string_view program, std::string_view problem) {
  std::string text = "error: " + std::string(problem) + "\n\n" + usage_line(program) +
                     "\nFor more information, try '--help'.\n";
  return CliExit{2, std::move(text), true};
}

const OptionSpec* find_option(std::string_view long_name, size_t& index) {
  for (size_t i = 0; i < kOptionCount; ++i)
    if (kOptions[i].long_name == long_name) {
      index = i;
      return &kOptions[i];
    }
  return nullptr;
}

void store(Cli& cli, std::string_view long_name, std::string value) {
  if (long_name == "server") cli.server = std::move(value);
  else if (long_name == "site") cli.site = std::move(value);
  else if (long_name == "code") cli.code = std::move(value);
  else if (long_name == "support-mode") cli.support_mode = std::move(value);
  else if (long_name == "non-interactive") cli.non_interactive = true;
  else if (long_name == "banner-only") cli.banner_only = true;
  else if (long_name == "uninstall") cli.uninstall = true;
}

}  // namespace

std::string program_name_of(const std::vector<std::string>& args) {
  if (args.empty() || args.front().empty()) return "varo-installer";
  std::string_view path = args.front();
  // Windows accepts both separators; a name typed without its extension stays without it.
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  size_t slash = path.find_last_of("\\/");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? std::string("varo-installer") : std::string(path);
}

std::string help_screen(std::string_view program_name) {
  size_t width = 0;
  for (const auto& o : kOptions)
    if (o.shown) width = std::max(width, option_display(o).size());
  auto line = [&](std::string_view prefix, std::string_view option, std::string_view help) {
    std::string s = "  " + std::string(prefix) + std::string(option);
    s.append(width - option.size() + 2, ' ');
    return s + std::string(help) + "\n";
  };
  std::string out = std::string(kAbout) + "\n\n" + usage_line(program_name) + "\nOptions:\n";
  for (const auto& o : kOptions)
    if (o.shown) out += line("    ", option_display(o), o.help);
  out += line("-h, ", "--help", kHelpHelp);
  return out;
}

std::expected<Cli, CliExit> parse_command_line(const std::vector<std::string>& args) {
  const std::string program = program_name_of(args);
  Cli cli;
  bool seen[kOptionCount] = {};
  bool options_ended = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      return std::unexpected(usage_error(program, "unexpected argument '" + std::string(arg) + "' found"));
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return std::unexpected(CliExit{0, help_screen(program), false});
    if (arg[1] != '-') {
      return std::unexpected(usage_error(program, "unexpected argument '" + std::string(arg) + "' found"));
    }
    std::string_view body = arg.substr(2);
    std::optional<std::string_view> inline_value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      inline_value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    if (body == "help") {
      return std::unexpected(usage_error(
          program, "unexpected value '" + std::string(*inline_value) +
                       "' for '--help' found; no more were expected"));
    }
    size_t index = 0;
    const OptionSpec* spec = find_option(body, index);
    if (!spec) {
      return std::unexpected(usage_error(program, "unexpected argument '--" + std::string(body) + "' found"));
    }
    if (seen[index]) {
      return std::unexpected(usage_error(
          program, "the argument '" + option_display(*spec) + "' cannot be used multiple times"));
    }
    seen[index] = true;
    if (spec->value_name.empty()) {
      if (inline_value) {
        return std::unexpected(usage_error(
            program, "unexpected value '" + std::string(*inline_value) + "' for '" +
                         option_display(*spec) + "' found; no more were expected"));
      }
      store(cli, spec->long_name, {});
      continue;
    }
    if (inline_value) {
      store(cli, spec->long_name, std::string(*inline_value));
      continue;
    }
    // A following argument that looks like an option is not taken as the value ("-" alone is).
    if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      return std::unexpected(usage_error(
          program, "a value is required for '" + option_display(*spec) + "' but none was supplied"));
    }
    store(cli, spec->long_name, args[++i]);
  }
  return cli;
}

}  // namespace varo
