#include "install/download.h"

#include "core/url.h"
#include "install/build_signer.h"
#include "install/build_trust.h"
#include "install/http_errors.h"
#include "install/portal.h"
#include "install/staged_download.h"

namespace varo {

namespace {

// A status from 400 to 599 is the server's refusal; any other final answer carries the build.
bool carries_build(uint16_t status) { return status < 400 || status > 599; }

}  // namespace

Result<StagedBuild> download_agent(System& sys, ProgressSink& progress, std::string_view server_url) {
  const std::string build_url = agent_build_url(server_url);
  const std::string checksum_url = version_json_url(server_url);
  // What the run shows and logs of both: never a password or a query string.
  const std::string url = display_url(build_url);
  progress.line("Downloading varo-agent.exe from " + url + "\n");
  PublishedBuild published = fetch_published_build(sys, checksum_url);
  const std::optional<std::string>& expected = published.sha256;

  auto path = staging_path(sys, "varo-agent-");
  if (!path) return fail(std::move(path.error()));
  // Removes the staged file at every return below but the last.
  StagedDownload download(sys, url, *path, carries_build);
  auto fetched = fetch_build(sys, build_url, download);
  if (!fetched) return fail(std::move(fetched.error()));
  auto& head = *fetched;
  if (!head) return fail(http_failure_in_context(head.error(), url));
  if (!carries_build(head->status))
    return fail(Error(http_status_error(head->status, url)).context("downloading " + url));
  const uint64_t size = download.size();
  if (size < kMinimumBuildSize)
    return fail("downloaded agent from " + url + " is only " + std::to_string(size) +
                " bytes \u2014 the server may not be serving the real binary");

  const std::string& computed = download.sha256();
  switch (judge_build(build_url, expected, computed)) {
    case BuildTrust::DigestMatch:
      progress.line("Verified SHA-256 against server version.json: " + computed + "\n");
      break;
    case BuildTrust::DigestMismatch:
      return fail("SHA-256 mismatch for varo-agent.exe: expected " + *expected + ", got " +
                  computed + ". Aborting before any install action.");
    case BuildTrust::TlsOnly:
      progress.line("Note: server did not publish version.json; skipping SHA-256 verification (" +
                     std::to_string(size) + " bytes downloaded).\n");
      break;
    case BuildTrust::Unverifiable:
      return fail(plain_http_refusal(
          url, "Publish the build's \"sha256\" in " + display_url(checksum_url) +
                   ", or give the installer an https:// server URL."));
  }
  StagedBuild staged{download.path(), computed, download.keep(), std::move(published.version)};
  auto signer = check_build_signer(sys, staged.path, "varo-agent.exe from " + url);
  if (!signer) {
    staged.drop(sys);
    return fail(signer.error().one_line() + ". Aborting before any install action.");
  }
  if (*signer)
    progress.line("Verified Authenticode signature of varo-agent.exe: signed by " + **signer +
                  ", the installer's own signer\n");
  return staged;
}

}  // namespace varo
