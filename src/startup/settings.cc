#include "startup/settings.h"

#include "core/text.h"
#include "core/url.h"
#include "startup/cli.h"
#include "startup/log.h"
#include "startup/payload.h"

namespace varo {

namespace {

constexpr const char* kNoServer =
    "no server URL available. Re-download the Windows installer from the Varo portal "
    "(Sites \u2192 your site \u2192 'Download Windows installer'); that copy is pre-stamped with "
    "this site's server URL and enrollment key.";
constexpr const char* kNoKey =
    "no enrollment key available. Re-download the Windows installer from the Varo portal "
    "(Sites \u2192 your site \u2192 'Download Windows installer'); that copy is pre-stamped with "
    "this site's enrollment key.";

// The option wins when it was typed with any text at all (spaces count: they override the
// payload and then fail the emptiness checks after trimming).
std::string choose(const std::optional<std::string>& option, const std::optional<Payload>& payload,
                   std::string Payload::*member) {
  if (option && !option->empty()) return *option;
  if (payload) return (*payload).*member;
  return {};
}

}  // namespace


Result<InstallSettings> resolve_settings(System& sys, const Cli& cli, PayloadKeys keys) {
  // A damaged footer must look exactly like a missing one, so the reader's error is dropped.
  std::optional<Payload> payload;
  if (auto read = read_embedded_payload(sys); read) payload = std::move(*read);
  // Checked before any value is chosen: a footer someone else wrote is refused even when the
  // command line overrides what it says, since nobody meant this copy to be run.
  if (payload) {
    if (auto signed_by_portal = check_payload_signature(sys.signing, *payload, keys); !signed_by_portal)
      return std::unexpected(signed_by_portal.error());
    if (keys.empty())
      log::warn("the settings embedded in this installer are unauthenticated: this build carries no portal key to "
                "check their signature",
                {log::Field::text("server_url", display_url(payload->server_url))});
  }

  std::string server = choose(cli.server, payload, &Payload::server_url);
  std::string site = choose(cli.site, payload, &Payload::site_id);
  std::string key = choose(cli.code, payload, &Payload::enrollment_key);
  std::string mode_text = choose(cli.support_mode, payload, &Payload::support_mode);
  if (mode_text.empty()) mode_text = "persistent";

  auto mode = parse_support_mode(mode_text);
  if (!mode) return fail("unsupported support mode: " + mode_text);
  server = trim_unicode(server);
  // A server given as slashes alone would otherwise pass as an empty URL.
  while (!server.empty() && server.back() == '/') server.pop_back();
  if (server.empty()) return fail(kNoServer);
  key = trim_unicode(key);
  if (key.empty()) return fail(kNoKey);

  InstallSettings settings;
  settings.server_url = std::move(server);
  settings.site_id = trim_unicode(site);
  settings.enrollment_key = std::move(key);
  settings.support_mode = *mode;
  settings.non_interactive = cli.non_interactive;
  return settings;
}

}  // namespace varo
