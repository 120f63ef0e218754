#include "install/download.h"

#include "core/sha256.h"

namespace varo {

Result<StagedBuild> download_agent(System& sys, ProgressSink& progress, std::string_view server_url) {
  const std::string url = agent_build_url(server_url);
  progress.line("Downloading varo-agent.exe from " + url + "\n");
  const std::string checksum_url = version_json_url(server_url);
  std::optional<std::string> expected = fetch_expected_sha256(sys, checksum_url);

  auto response = fetch_build(sys, url);
  if (!response) return fail(http_failure_in_context(response.error(), url));
  if (response->status >= 400 && response->status <= 599)
    return fail(Error(http_status_error(response->status, url)).context("downloading " + url));
  const std::string& body = response->body;
  if (body.size() < kMinimumBuildSize)
    return fail("downloaded agent from " + url + " is only " + std::to_string(body.size()) +
                " bytes \u2014 the server may not be serving the real binary");

  const std::string computed = sha256_hex(body);
  switch (judge_build(url, expected, computed)) {
    case BuildTrust::DigestMatch:
      progress.line("Verified SHA-256 against server version.json: " + computed + "\n");
      break;
    case BuildTrust::DigestMismatch:
      return fail("SHA-256 mismatch for varo-agent.exe: expected " + *expected + ", got " +
                  computed + ". Aborting before any install action.");
    case BuildTrust::TlsOnly:
      progress.line("Note: server did not publish version.json; skipping SHA-256 verification (" +
                     std::to_string(body.size()) + " bytes downloaded).\n");
      break;
    case BuildTrust::Unverifiable:
      return fail(plain_http_refusal(
          url, "Publish the build's \"sha256\" in " + checksum_url +
                   ", or give the installer an https:// server URL."));
  }

  auto staged = stage_build(sys, "varo-agent-", body);
  if (!staged) return fail(std::move(staged.error()));
  return StagedBuild{std::move(*staged), computed};
}

}  // namespace varo
