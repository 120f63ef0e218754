// Resolution of one run's settings from the command line and the embedded payload.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/ports.h"
#include "startup/build_metadata.h"
#include "startup/payload.h"
#include "startup/payload_signature.h"

namespace varo {

struct Cli;

struct InstallSettings {
  std::string server_url;  // trimmed, without trailing "/"
  std::string site_id;
  std::string enrollment_key;
  SupportMode support_mode = SupportMode::Persistent;
  bool non_interactive = false;
  // The command line as given, without the program: what an elevated copy is started with.
  std::vector<std::string> arguments;
  // Set by the entry from the build's configuration (VARO_REQUIRE_SIGNED_BUILDS), not by the
  // command line or the footer.
  SignedBuilds signed_builds;
};

// A footer whose settings no key in `keys` signed is refused as a settings error (a footer that
// cannot be read at all still counts as none). With no keys, a footer's settings are taken as
// they are and a WARN event says that nothing authenticates them.
Result<InstallSettings> resolve_settings(System& sys, const Cli& cli, PayloadKeys keys = built_in_payload_keys());

}  // namespace varo
