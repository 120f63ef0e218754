#include "main/dispatch.h"

#include "core/url.h"
#include "install/download/build_signer.h"
#include "startup/log.h"

namespace varo {

RunMode run_mode_of(const Cli& cli) {
  if (cli.banner_only) return RunMode::BannerOnly;
  if (cli.uninstall) return RunMode::Uninstall;
  return cli.non_interactive ? RunMode::Console : RunMode::Window;
}

WindowLabel window_label_for(const InstallSettings& settings) {
  if (settings.support_mode == SupportMode::AdHoc) return WindowLabel{};
  return WindowLabel{display_url(settings.server_url), settings.site_id};
}

int dispatch_run_mode(System& sys, Cli cli, std::vector<std::string> arguments, const FrontEnds& front_ends) {
  RunMode mode = run_mode_of(cli);
  // Needs neither a payload nor a server: the banner only shows the session state.
  if (mode == RunMode::BannerOnly) {
    // An elevated banner writes the end marker into the data folder itself: not into one it
    // could not make trustworthy.
    if (auto refusal = log::data_folder_refusal()) {
      Error error(*refusal);
      sys.host.write_stderr("Error: " + error.one_line() + "\n");
      if (front_ends.window_start_failed) front_ends.window_start_failed(error);
      return 1;
    }
    return front_ends.banner(WindowLabel{});
  }
  // Needs no settings either: an agent whose portal is gone can still be removed.
  if (mode == RunMode::Uninstall) return front_ends.uninstall(std::move(arguments), cli.non_interactive);

  // A signed installer trusts nothing it reads from its own file (the payload first) until its
  // signature verifies there.
  Result<InstallSettings> settings = [&]() -> Result<InstallSettings> {
    if (auto own = installer_signer(sys); !own) return std::unexpected(std::move(own.error()));
    return resolve_settings(sys, cli);
  }();
  if (!settings) {
    sys.host.write_stderr("Error: " + settings.error().one_line() + "\n");
    if (mode == RunMode::Window && front_ends.window_start_failed) front_ends.window_start_failed(settings.error());
    return 1;
  }

  // Whatever the agent echoes of its key into text that reaches the installer log shows the
  // placeholder there.
  log::withhold(settings->enrollment_key);
  settings->arguments = std::move(arguments);

  if (mode == RunMode::Console) {
    auto status = front_ends.console(std::move(*settings));
    if (!status) {
      sys.host.write_stderr(error_report(status.error()));
      return 1;
    }
    return *status;
  }

  WindowLabel label = window_label_for(*settings);
  return front_ends.window(std::move(label), std::move(*settings));
}

std::string error_report(const Error& error) { return "Error: " + error.caused_by_report() + "\n"; }

int run_installer(System& sys, const std::vector<std::string>& args, const FrontEnds& front_ends) {
  // The log comes first so that even --help creates the folder and opens the file.
  log::setup(sys);
  auto cli = parse_command_line(args);
  if (!cli) {
    if (cli.error().to_stderr) sys.host.write_stderr(cli.error().text);
    else sys.host.write_stdout(cli.error().text);
    return cli.error().status;
  }
  std::vector<std::string> arguments(args.empty() ? args.end() : args.begin() + 1, args.end());
  return dispatch_run_mode(sys, std::move(*cli), std::move(arguments), front_ends);
}

}  // namespace varo
