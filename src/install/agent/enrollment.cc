#include "install/agent/enrollment.h"

#include <toml++/toml.h>

#include "core/locations.h"
#include "core/redact.h"
#include "core/text.h"
#include "startup/log.h"

namespace varo {

std::optional<std::string> read_support_mode_probe(System& sys, std::string_view config_path) {
  // Read through one handle, up to the limit: the banner asks every second on its window
  // thread, and a file that grows between a size check and a whole read must not be read whole.
  auto file = sys.files.open_read(config_path);
  if (!file) return std::nullopt;
  auto size = (*file)->size();
  if (!size || *size > kMaxAgentConfigBytes) return std::nullopt;
  auto text = (*file)->read_at(0, static_cast<size_t>(*size));
  if (!text) return std::nullopt;
  return parse_support_mode_probe(*text);
}

std::optional<std::string> parse_support_mode_probe(std::string_view text) {
  if (!is_utf8(text)) return std::nullopt;
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return std::nullopt;
  if (const toml::value<std::string>* mode = parsed.table()["support_mode"].as_string())
    return mode->get();
  return std::nullopt;
}

bool persistent_agent_present(SupportMode requested, const std::optional<std::string>& probe,
                              bool service_exists) {
  if (requested != SupportMode::AdHoc) return false;
  if (probe) return *probe != "ad_hoc";
  return service_exists;
}

Status enroll_agent(System& sys, std::string_view agent_path, std::string_view server_url,
                    std::string_view enrollment_key, SupportMode mode) {
  std::vector<std::string> args = {"enroll",         "--server",
                                   std::string(server_url), "--code",
                                   std::string(enrollment_key), "--support-mode",
                                   std::string(support_mode_text(mode))};
  auto run = sys.processes.run_command(agent_path, args, kCreateNoWindow);
  if (!run)
    return fail(std::move(run.error()).context("spawning " + std::string(agent_path) + " enroll"));
  if (run->exit_code == 0) return {};
  std::string text = decode_output(run->stdout_bytes);
  std::string err = decode_output(run->stderr_bytes);
  if (!err.empty()) text += "\n" + err;
  // The agent may echo its arguments: the failure text is shown, logged and captured by
  // management tools, and the key has no place there.
  return fail("varo-agent enroll exited with code " +
              std::to_string(static_cast<int32_t>(run->exit_code)) + "\n" + withhold(text, enrollment_key));
}

}  // namespace varo
