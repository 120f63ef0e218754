/*
 * Puts one build through its checks in a fixed order (the server's answer, the status, the size,
 * the published digest and the signer) and fills a BuildDownload as it goes. Failures of the run
 * itself come back as errors. A check that stops the build still returns a result, with the
 * verdict of that check and what the earlier steps recorded.
 */
#include "install/download/build_download.h"

#include "core/url.h"
#include "install/download/build_signer.h"
#include "install/download/staged_download.h"

namespace varo {

Result<BuildDownload> download_build(System& sys, const BuildSource& source) {
  using Verdict = BuildDownload::Verdict;
  BuildDownload result;
  // Sets the verdict and hands back the result filled so far; each call is a return, so the
  // moved-from result is never read again.
  auto stop = [&](Verdict verdict) -> Result<BuildDownload> {
    result.verdict = verdict;
    return std::move(result);
  };

  auto path = staging_path(sys, source.staging_prefix);
  if (!path) return fail(std::move(path.error()));
  // Removes the staged file at every return below but the last.
  StagedDownload download(sys, display_url(source.build_url), *path, source.carries_build);
  auto fetched = fetch_build(sys, source.build_url, download);
  if (!fetched) return fail(std::move(fetched.error()));
  auto& head = *fetched;
  if (!head) {
    result.no_answer = std::move(head.error());
    return stop(Verdict::NoAnswer);
  }
  result.status = head->status;
  if (!source.carries_build(head->status)) return stop(Verdict::Refused);
  result.size = download.size();
  result.sha256 = download.sha256();
  if (result.size < kMinimumBuildSize) return stop(Verdict::TooSmall);

  // Reached only past the size check, so a short body never costs a version.json fetch when the
  // source brought no digest.
  result.published = source.published ? *source.published : fetch_published_build(sys, source.checksum_url);
  result.trust = judge_build(source.build_url, result.published.sha256, result.sha256);
  if (result.trust == BuildTrust::DigestMismatch) return stop(Verdict::DigestMismatch);
  if (result.trust == BuildTrust::Unverifiable) return stop(Verdict::Unverifiable);

  // After keep() the staged file is no longer removed at return, so the signer refusal below has
  // to drop it itself.
  StagedBuild staged{download.path(), result.sha256, download.keep(), result.published.version, std::nullopt};
  auto signer = check_build_signer(sys, staged.path, source.signer_subject);
  if (!signer) {
    staged.drop(sys);
    result.signer_refusal = std::move(signer.error());
    return stop(Verdict::SignerRefused);
  }
  result.signer = std::move(*signer);
  result.staged = std::move(staged);
  return stop(Verdict::Staged);
}

}  // namespace varo
