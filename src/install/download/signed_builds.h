// Nothing older than what runs. Two checks keep an older build of our own (one with a known
// hole, still signed by us) from being installed over a newer one:
// - the portal's signed, expiring metadata (startup/build_metadata.h), checked only by builds
//   configured with VARO_REQUIRE_SIGNED_BUILDS: it stops a stale mirror or cache and an attacker
//   on plain HTTP, who cannot sign;
// - a signed installer's check of the build's version resource against the installed build's:
//   the code-signing key is offline, so it also stops a portal that was broken into.
// The rollback is exempt from the order (going back is its purpose), not from the signature.
// Every refusal comes before anything on the machine has changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "install/download/portal.h"
#include "platform/ports.h"
#include "startup/build_metadata.h"

namespace varo {

// What the last successful signed update installed: HKLM\SOFTWARE\Varo, value AgentVersion
// (REG_SZ) "{version};key={fingerprint}", the fingerprint of the portal key that verified it.
inline constexpr const char* kVaroRegistryKey = R"(HKLM\SOFTWARE\Varo)";
inline constexpr const char* kAgentVersionValue = "AgentVersion";
struct AgentVersionRecord {
  std::string version;
  std::string key_fingerprint;
};
std::string agent_version_record_text(const AgentVersionRecord& record);
// nullopt for a text that is not a record with a version the order can place.
std::optional<AgentVersionRecord> parse_agent_version_record(std::string_view text);
// The REG_SZ data of `value` in reg.exe query's answer; nullopt when it holds none.
std::optional<std::string> reg_query_string(std::string_view output, std::string_view value);

// nullopt when there is no record, or one that cannot be read (a WARN event says so).
std::optional<AgentVersionRecord> read_agent_version_record(System& sys);
// Only after the commit point: the record speaks for the build that runs.
Status write_agent_version_record(System& sys, const AgentVersionRecord& record);
// Best effort, for the uninstall.
void remove_agent_version_record(System& sys);

// Metadata that passed every check, and which key verified it.
struct VerifiedMetadata {
  std::string version;
  std::string key_fingerprint;
};

// Checks version.json's signed members for the role it is served as. `recorded` is the
// installed version (none on a machine without a record, and none on the rollback path, which
// is exempt from the order). The error names the check that failed; nothing is changed.
Result<VerifiedMetadata> check_build_metadata(System& sys, const SignedBuilds& policy, const PublishedBuild& published,
                                              std::string_view shown_url, std::string_view role,
                                              const std::optional<AgentVersionRecord>& recorded);

// The version resource binding, for a signed installer: the staged build's FileVersion must not
// be older than the installed build's. A target without a build, or whose build has no version
// resource, binds nothing; a staged build without one is refused when the installed one has one.
Status check_version_resource_order(System& sys, std::string_view staged_path, std::string_view installed_path);

}  // namespace varo
