/*
 * Keeps the installed agent version in the registry through reg.exe, and runs the two order checks
 * a downloaded build must pass before it is placed. check_build_metadata tests version.json's
 * signed members in a fixed order: presence, signature, role, expiry, then version order. It
 * returns the version and the fingerprint of the verifying key. check_version_resource_order
 * compares the FileVersion resources of the staged and installed executables. Each refusal is an
 * error text naming the check that failed, and neither check writes anything.
 */
#include "install/download/signed_builds.h"

#include <optional>
#include <vector>

#include "core/text.h"
#include "core/version_order.h"
#include "install/service/tool_output.h"
#include "install/download/version_resource.h"
#include "startup/log.h"

namespace varo {

namespace {

// Separates the version from the fingerprint in the record text, as in "1.4.2;key=ab12".
constexpr std::string_view kRecordKeyPrefix = ";key=";

// A clock outside these years is wrong, not a sign of stale metadata: metadata expires within
// weeks, and no machine running this installer lives before its release or centuries ahead.
constexpr int64_t kEarliestPlausibleClock = 1767225600;  // 2026-01-01T00:00:00Z
// These bounds only pick the explanation an expiry refusal carries; they never let expired
// metadata through.
constexpr int64_t kLatestPlausibleClock = 4102444800;    // 2100-01-01T00:00:00Z

// Gives every refusal the same opening: check "metadata role" of url u reads "refusing the agent
// build: metadata role check of u failed: ...".
std::string refusal(std::string_view check, std::string_view url, const std::string& why) {
  return "refusing the agent build: " + std::string(check) + " check of " + std::string(url) + " failed: " + why;
}

}  // namespace

std::string agent_version_record_text(const AgentVersionRecord& record) {
  return record.version + std::string(kRecordKeyPrefix) + record.key_fingerprint;
}

// Splits at the first ";key=". Everything after it becomes the fingerprint, including a further
// ";key=" or nothing at all. A text without the separator, or whose version is_ordered_version
// rejects, yields nullopt.
std::optional<AgentVersionRecord> parse_agent_version_record(std::string_view text) {
  const size_t at = text.find(kRecordKeyPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  AgentVersionRecord record{std::string(text.substr(0, at)), std::string(text.substr(at + kRecordKeyPrefix.size()))};
  if (!is_ordered_version(record.version)) return std::nullopt;
  return record;
}

std::optional<std::string> reg_query_string(std::string_view output, std::string_view value) {
  // "    AgentVersion    REG_SZ    1.4.2;key=..." : name, type and data apart by four spaces.
  const std::string prefix = ascii_lower(value) + "    reg_sz    ";
  for (std::string_view line : split_lines(output)) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // The value name and type match case-insensitively, while the data keeps its case. For "
    // AgentVersion    REG_SZ    1.4.2;key=ab", the leading spaces go, "agentversion    reg_sz    "
    // matches, and "1.4.2;key=ab" is returned. Only the first matching line counts.
    if (ascii_lower(line.substr(0, prefix.size())) == prefix) return std::string(line.substr(prefix.size()));
  }
  return std::nullopt;
}

std::optional<AgentVersionRecord> read_agent_version_record(System& sys) {
  auto query = sys.processes.run_command("reg.exe", {"query", kVaroRegistryKey, "/v", kAgentVersionValue},
                                         kCreateNoWindow);
  // Only a failure to run reg.exe at all is logged here; a missing value is an ordinary case,
  // handled next.
  if (!query) {
    log::warn("the installed agent version cannot be read", {log::Field::error("error", query.error())});
    return std::nullopt;
  }
  // reg.exe answers 1 for a missing key or value: a machine without a record.
  if (query->exit_code != 0) return std::nullopt;
  auto data = reg_query_string(decode_output(query->stdout_bytes), kAgentVersionValue);
  auto record = data ? parse_agent_version_record(*data) : std::nullopt;
  // The warning shows the data found, or reg.exe's whole output when no REG_SZ line held the
  // value.
  if (!record)
    log::warn(std::string("the installed agent version recorded in ") + kVaroRegistryKey + " cannot be read; ignoring it",
              {log::Field::text("value", data.value_or(output_text(*query)))});
  return record;
}

Status write_agent_version_record(System& sys, const AgentVersionRecord& record) {
  auto add = sys.processes.run_command(
      "reg.exe",
      {"add", kVaroRegistryKey, "/v", kAgentVersionValue, "/t", "REG_SZ", "/d", agent_version_record_text(record), "/f"},
      kCreateNoWindow);
  // A failure to start reg.exe keeps its own error, while a nonzero exit is reported with
  // reg.exe's output. /f overwrites an existing value without a prompt.
  if (!add) return fail(std::move(add.error()).context("running reg.exe add"));
  if (add->exit_code != 0) return fail("reg.exe add failed: " + output_text(*add));
  return {};
}

void remove_agent_version_record(System& sys) {
  (void)sys.processes.run_command("reg.exe", {"delete", kVaroRegistryKey, "/v", kAgentVersionValue, "/f"},
                                  kCreateNoWindow);
}

Result<VerifiedMetadata> check_build_metadata(System& sys, const SignedBuilds& policy, const PublishedBuild& published,
                                              std::string_view shown_url, std::string_view role,
                                              const std::optional<AgentVersionRecord>& recorded) {
  const BuildMetadata& m = published.metadata;
  std::vector<std::string> missing;
  // All five members must be present, and each absent one is named: lacking signature and expires
  // gives the reason it lacks "signature", "expires".
  for (auto [name, member] : {std::pair{"signature", &m.signature}, std::pair{"role", &m.role},
                              std::pair{"version", &m.version}, std::pair{"expires", &m.expires},
                              std::pair{"sha256", &m.sha256}})
    if (!*member) missing.push_back(std::string("\"") + name + "\"");
  if (!missing.empty()) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) names += (i == 0 ? "" : ", ") + missing[i];
    std::string why = "it lacks " + names;
    // When the fetch itself failed, every member is absent, so the fetch's reason is appended.
    if (published.unreadable) why += " (it could not be read: " + *published.unreadable + ")";
    return fail(refusal("signed metadata", shown_url,
                        why + "; this installer installs only builds whose version.json the Varo portal signed"));
  }

  auto signature = decode_payload_signature(*m.signature);
  // A signature that does not decode is treated like one no key verifies: key holds nullopt, not
  // an error. An error from find_verifying_key means the check could not run. Otherwise key gives
  // the index into policy.keys of the key that verified the signed bytes.
  auto key = signature ? find_verifying_key(sys.signing, build_metadata_signed_bytes(m), *signature, policy.keys)
                       : Result<std::optional<size_t>>(std::nullopt);
  if (!key)
    return fail(std::move(key.error()).context(refusal("metadata signature", shown_url, "the signature cannot be checked")));
  if (!*key)
    return fail(refusal("metadata signature", shown_url,
                        "its \"signature\" does not verify with any portal key this installer carries (the "
                        "metadata was changed after the portal signed it, or another portal signed it)"));

  // The role must match exactly, so metadata signed for another role cannot stand in for this
  // download's.
  if (*m.role != role)
    return fail(refusal("metadata role", shown_url,
                        "it is signed for the role \"" + *m.role + "\", not \"" + std::string(role) +
                            "\": another build's metadata is being served in its place"));

  auto expires = parse_utc_timestamp(*m.expires);
  if (!expires) return fail(refusal("metadata expiry", shown_url, "its \"expires\" " + expires.error().one_line()));
  auto now_ns = sys.clock.system_time_ns();
  if (!now_ns)
    return fail(refusal("metadata expiry", shown_url, "this machine's clock cannot be read, so its expiry cannot be checked"));
  // Truncated to whole seconds since the Unix epoch. A clock at or past the expiry second refuses.
  const int64_t now = *now_ns / 1'000'000'000;
  if (now >= *expires) {
    std::string why = "it expired at " + format_utc_timestamp(*expires) + " and this machine's clock reads " +
                      format_utc_timestamp(now);
    // The bounds only choose the advice: a clock before the earliest or from the latest bound on
    // is blamed, and otherwise the metadata is called stale.
    if (now < kEarliestPlausibleClock || now >= kLatestPlausibleClock)
      why += "; that clock is plainly wrong, which is the likely cause: set this machine's date and time right and "
             "run the installer again";
    else
      why += "; the portal's metadata is stale (a mirror or cache in front of the portal that stopped updating?)";
    return fail(refusal("metadata expiry", shown_url, why));
  }

  if (!is_ordered_version(*m.version))
    return fail(refusal("version order", shown_url,
                        "its \"version\" " + quoted_for_display(*m.version) + " is not a version this installer can order"));
  if (recorded) {
    auto order = compare_versions(*m.version, recorded->version);
    // Only a strictly older offer is refused. The same version passes, and so does a pair
    // compare_versions gives no order for.
    if (order && *order < 0)
      return fail(refusal("version order", shown_url,
                          "it offers version " + *m.version + ", older than version " + recorded->version +
                              " installed on this device (" + kVaroRegistryKey + " " + kAgentVersionValue +
                              "); this installer never installs an older build over a newer one"));
  }
  // **key is the index of the verifying key, and its fingerprint ties the result to that portal
  // key.
  return VerifiedMetadata{*m.version, portal_key_fingerprint(policy.keys[**key])};
}

Status check_version_resource_order(System& sys, std::string_view staged_path, std::string_view installed_path) {
  // A failure to open or parse a file is an error; a file without a version resource gives
  // nullopt.
  auto version_of = [&sys](std::string_view path) -> Result<std::optional<FileVersion>> {
    auto file = sys.files.open_read(path);
    if (!file) return fail(std::move(file.error()));
    return read_file_version(**file);
  };
  // Any failure to get the installed path's metadata, not only its absence, counts as no installed
  // build.
  if (!sys.files.metadata(installed_path)) return {};
  auto installed = version_of(installed_path);
  if (!installed) {
    // A damaged build is what an update repairs: it cannot hold the new one back.
    log::warn("the installed agent's version resource cannot be read; its version binds nothing",
              {log::Field::error("error", installed.error())});
    return {};
  }
  if (!*installed) return {};
  auto offered = version_of(staged_path);
  // Read before the offer is checked, because both refusal texts name the installed version.
  const std::string installed_text = (*installed)->text();
  if (!offered || !*offered)
    return fail("refusing the agent build: version resource check failed: the downloaded build carries no readable "
                "version resource" +
                (offered ? std::string() : " (" + offered.error().one_line() + ")") +
                ", and the build installed on this device is version " + installed_text +
                "; a signed installer installs only builds whose signed version resource is not older than the "
                "installed build's");
  // As with the signed metadata, only strictly older is refused; equal versions and unorderable
  // pairs pass.
  auto order = compare_versions((*offered)->text(), installed_text);
  if (order && *order < 0)
    return fail("refusing the agent build: version resource check failed: the downloaded build is version " +
                (*offered)->text() + ", older than version " + installed_text +
                " installed on this device; this installer never installs an older build over a newer one");
  return {};
}

}  // namespace varo
