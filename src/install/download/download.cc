#include "install/download/download.h"

#include "core/url.h"
#include "core/locations.h"
#include "install/download/build_download.h"

namespace varo {

namespace {

// A status from 400 to 599 is the server's refusal; any other final answer carries the build.
bool carries_build(uint16_t status) { return status < 400 || status > 599; }

}  // namespace

Result<StagedBuild> download_agent(System& sys, ProgressSink& progress, std::string_view server_url,
                                   const SignedBuilds& signed_builds, const std::optional<AgentVersionRecord>& recorded) {
  const std::string build_url = agent_build_url(server_url);
  const std::string checksum_url = version_json_url(server_url);
  // What the run shows and logs of both: never a password or a query string.
  const std::string url = display_url(build_url);
  progress.line("Downloading varo-agent.exe from " + url + "\n");
  PublishedBuild published = fetch_published_build(sys, checksum_url);
  // Before the build is fetched: metadata that does not pass stops the run at once.
  std::optional<VerifiedMetadata> verified;
  if (signed_builds.required) {
    auto checked = check_build_metadata(sys, signed_builds, published, display_url(checksum_url), kRoleCurrent, recorded);
    if (!checked) return fail(checked.error().one_line() + ". Aborting before any install action.");
    verified = std::move(*checked);
    progress.line("Verified the portal's signed metadata: version " + verified->version + ", expires " +
                  *published.metadata.expires + "\n");
  }
  BuildSource source{build_url, checksum_url, "varo-agent-", carries_build, "varo-agent.exe from " + url,
                     std::move(published)};
  auto download = download_build(sys, source);
  if (!download) return fail(std::move(download.error()));
  BuildDownload& got = *download;
  using Verdict = BuildDownload::Verdict;
  switch (got.verdict) {
    case Verdict::NoAnswer:
      return fail(http_failure_in_context(*got.no_answer, url));
    case Verdict::Refused:
      return fail(Error(http_status_error(got.status, url)).context("downloading " + url));
    case Verdict::TooSmall:
      return fail("downloaded agent from " + url + " is only " + std::to_string(got.size) +
                  " bytes \u2014 the server may not be serving the real binary");
    case Verdict::DigestMismatch:
      return fail("SHA-256 mismatch for varo-agent.exe: expected " + *got.published.sha256 + ", got " +
                  got.sha256 + ". Aborting before any install action.");
    case Verdict::Unverifiable:
      return fail(plain_http_refusal(
          url, "Publish the build's \"sha256\" in " + display_url(checksum_url) +
                   ", or give the installer an https:// server URL."));
    case Verdict::SignerRefused:
    case Verdict::Staged:
      break;
  }
  // The digest was judged before the signer was asked: its line comes first either way.
  if (got.trust == BuildTrust::DigestMatch)
    progress.line("Verified SHA-256 against server version.json: " + got.sha256 + "\n");
  else
    progress.line("Note: server did not publish version.json; skipping SHA-256 verification (" +
                  std::to_string(got.size) + " bytes downloaded).\n");
  if (got.verdict == Verdict::SignerRefused)
    return fail(got.signer_refusal->one_line() + ". Aborting before any install action.");
  if (got.signer) {
    progress.line("Verified Authenticode signature of varo-agent.exe: signed by " + *got.signer +
                  ", the installer's own signer\n");
    // The signer vouches for the version resource too: an older build it once signed is not
    // installed over a newer one, whoever serves it.
    if (auto bound = check_version_resource_order(sys, got.staged->path, where::kAgentExe); !bound) {
      got.staged->drop(sys);
      return fail(bound.error().one_line() + ". Aborting before any install action.");
    }
  }
  if (verified) got.staged->record = AgentVersionRecord{verified->version, verified->key_fingerprint};
  return std::move(*got.staged);
}

}  // namespace varo
