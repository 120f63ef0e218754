/*
 * Finds the server's previous build when a rollback has no backup left, and words how a rollback
 * ended. download_previous_build derives the build and version.json URLs from the server URL,
 * checks signed metadata first when it is required, then downloads and maps each download verdict
 * to a staged build, to nullopt with a progress line saying why, or to an error.
 * fetch_previous_build_to turns the download's errors and its nullopt into false, and renames a
 * staged build into place through its open handle. The three outcome helpers only join the message
 * with a fixed suffix.
 */
#include "install/transaction/rollback.h"

#include <string>

#include "core/locations.h"
#include "core/url.h"
#include "install/download/build_download.h"
#include "install/download/http_errors.h"
#include "install/download/portal.h"
#include "startup/log.h"

namespace varo {

Result<std::optional<StagedBuild>> download_previous_build(System& sys, ProgressSink& progress,
                                                           std::string_view server_url,
                                                           const SignedBuilds& signed_builds) {
  const std::string build_url = previous_build_url(server_url);
  const std::string checksum_url = previous_version_json_url(server_url);
  // The display forms go only into progress lines and errors; the raw URLs are the ones fetched.
  const std::string url = display_url(build_url), shown_checksum_url = display_url(checksum_url);
  // The previous build is about to run as a service, so it passes the new build's checks: a
  // published digest must match, and over plain HTTP only a published digest proves it is the
  // server's build at all. Every check it fails only means there is none to roll back to.
  BuildSource source{build_url, checksum_url, "varo-agent-previous-",
                     [](uint16_t status) { return status >= 200 && status <= 299; },
                     "The previous build from " + url, std::nullopt};
  // Metadata that fails the signed check means no previous build: nullopt, not an error, and
  // nothing is downloaded.
  if (signed_builds.required) {
    // The fetched metadata is stored in the source handed to download_build, which is what the
    // DigestMismatch case later reads back as got.published.
    source.published = fetch_published_build(sys, checksum_url);
    auto checked = check_build_metadata(sys, signed_builds, *source.published, shown_checksum_url, kRolePrevious,
                                        std::nullopt);
    if (!checked) {
      progress.line(checked.error().one_line() + "; not using the previous build.\n");
      return std::optional<StagedBuild>();
    }
  }
  auto download = download_build(sys, source);
  // Only a failure of the download itself is an error; every verdict below ends without one.
  if (!download) return fail(std::move(download.error()));
  BuildDownload& got = *download;
  using Verdict = BuildDownload::Verdict;
  switch (got.verdict) {
    case Verdict::NoAnswer:
      // An unreachable server only means there is no previous build to be had.
      if (got.no_answer->stage != HttpFailure::Stage::Send) return fail(http_failure_in_context(*got.no_answer, url));
      // Only a failure at the Send stage reaches this line; a failure at any later stage was
      // returned as an error on the line above.
      progress.line("Could not reach " + url + " for rollback: " + http_failure_error(*got.no_answer).one_line() + "\n");
      return std::optional<StagedBuild>();
    case Verdict::Refused:
      progress.line("No previous build at " + url + " (HTTP " + http_status_text(got.status) +
                    "); cannot roll back further.\n");
      return std::optional<StagedBuild>();
    case Verdict::TooSmall:
      progress.line("Previous build at " + url + " looks too small (" + std::to_string(got.size) +
                    " bytes); skipping.\n");
      return std::optional<StagedBuild>();
    case Verdict::DigestMismatch:
      progress.line("Previous build at " + url + " does not match the SHA-256 published at " + shown_checksum_url +
                    " (expected " + *got.published.sha256 + ", got " + got.sha256 + "); not using it.\n");
      return std::optional<StagedBuild>();
    case Verdict::Unverifiable:
      progress.line("Previous build at " + url + " came over plain HTTP and " + shown_checksum_url +
                    " publishes no SHA-256 for it; not using it.\n");
      return std::optional<StagedBuild>();
    // SignerRefused leaves the switch rather than returning, so a digest that matched is still
    // logged before the signer's refusal turns the build down.
    case Verdict::SignerRefused:
    case Verdict::Staged:
      break;
  }
  if (got.trust == BuildTrust::DigestMatch)
    progress.line("Verified SHA-256 of previous build against " + shown_checksum_url + ": " + got.sha256 + "\n");
  if (got.verdict == Verdict::SignerRefused) {
    progress.line(got.signer_refusal->one_line() + "; not using it.\n");
    return std::optional<StagedBuild>();
  }
  if (got.signer)
    progress.line("Verified Authenticode signature of previous build: signed by " + *got.signer +
                  ", the installer's own signer\n");
  progress.line("Downloaded previous build from " + url + "\n");
  // The staged file moves out of the download, so the caller owns it from here and must drop it.
  return std::optional<StagedBuild>(std::move(*got.staged));
}

Result<bool> fetch_previous_build_to(System& sys, ProgressSink& progress, const PreviousBuildSource& source,
                                     std::string_view path) {
  auto staged = download_previous_build(sys, progress, source.server_url, source.signed_builds);
  if (!staged) {
    // A download error is logged and becomes false, so the caller's only error is a failed
    // placement at path.
    log::warn("failed to download previous build for rollback", {log::Field::error("error", staged.error())});
    return false;
  }
  if (!*staged) {
    progress.line("No previous build available on the server to roll back to.\n");
    return false;
  }
  StagedBuild& previous = **staged;
  // A staged build whose handle is already closed counts as a failed placement instead of being
  // reopened by name.
  Status placed = previous.file ? previous.file->rename_over(path)
                                : Status(fail("the staged previous build is no longer open"));
  // The staging is dropped whether or not the rename worked, before any error is returned.
  previous.drop(sys);
  if (!placed) return fail(placed.error().context("staging downloaded previous build as backup"));
  return true;
}

InstallOutcome rollback_also_failed(std::string_view message, const Error& error) {
  return InstallOutcome::failed(Error(std::string(message) + "; rollback also failed: " + error.one_line()));
}

InstallOutcome no_previous_build_to_roll_back_to(std::string_view message) {
  return InstallOutcome::failed(Error(std::string(message) + "; no previous build available to roll back to"));
}

InstallOutcome rolled_back_to_previous_build(std::string_view message) {
  // The only one of the three endings that is a rollback rather than a failure.
  return InstallOutcome::rolled_back(std::string(message) + "; rolled back to previous build");
}

}  // namespace varo
