/*
 * Puts the previous agent build back after a new one failed to start. rollback_to_previous_build
 * stops the failed service and ends leftover processes. If no local backup exists, it fetches the
 * previous build from the server, checks it under the same trust rule as a new build, stages it in
 * the temp folder and copies it to the backup path. restore_previous_build then parks the failed
 * binary, renames the backup over the target and starts the service. Every failure becomes a
 * failed InstallOutcome whose text starts with the original message.
 */
#include "install/rollback.h"

#include <chrono>
#include <string>

#include "core/locations.h"
#include "core/sha256.h"
#include "core/text.h"
#include "install/cleanup.h"
#include "install/download.h"
#include "install/service_control.h"
#include "startup/log.h"

namespace varo {

namespace {

using namespace std::chrono_literals;

constexpr auto kStopLimit = 15s;
constexpr auto kPollInterval = 500ms;
constexpr auto kDownloadTimeout = 120s;

void print(System& sys, std::string_view text) { sys.host.write_stdout(text); }

// Stops the failed service and waits, silently, until it is gone or stopped; only a failed
// state query ends the rollback.
Status stop_failed_service(System& sys) {
  (void)stop_service(sys, where::kServiceName);
  // The stop request's own result is ignored, and the polled state decides instead. Reaching the
  // 15 s deadline does not fail the rollback either: the loop ends and the restore goes ahead.
  const auto deadline = sys.clock.monotonic_now() + kStopLimit;
  while (sys.clock.monotonic_now() < deadline) {
    auto state = query_service_state(sys, where::kServiceName);
    if (!state) return std::unexpected(state.error());
    // An empty `*state` means the service is not registered, and that ends the wait just as
    // STOPPED does. Any other state is polled again every 500 ms, which is about 30 queries within
    // the limit.
    if (!*state || **state == "STOPPED") break;
    sys.clock.sleep(kPollInterval);
  }
  return {};
}

// Where the server publishes the previous build's digest: version.json beside it, in the same
// form as the current build's.
std::string previous_checksum_url(const std::string& build_url) {
  return build_url.substr(0, build_url.find_last_of('/') + 1) + "version.json";
}

// The previous build is about to run as a service, so it gets the same trust rule as the new
// one: a published digest must match, and over plain HTTP only a published digest proves it is
// the server's build at all.
bool usable_previous_build(System& sys, const std::string& url, const std::string& body) {
  const std::string checksum_url = previous_checksum_url(url);
  std::optional<std::string> published = fetch_expected_sha256(sys, checksum_url);
  const std::string computed = sha256_hex(body);
  // A digest that is missing, including one whose fetch failed, leads to TlsOnly or Unverifiable
  // depending on the URL's scheme.
  switch (judge_build(url, published, computed)) {
    case BuildTrust::DigestMatch:
      print(sys, "Verified SHA-256 of previous build against " + checksum_url + ": " + computed + "\n");
      return true;
    case BuildTrust::TlsOnly:
      // TlsOnly is accepted without a line, since there is no digest to report.
      return true;
    case BuildTrust::DigestMismatch:
      // DigestMismatch is returned only when a digest was published, so `published` holds a value
      // here.
      print(sys, "Previous build at " + url + " does not match the SHA-256 published at " +
                     checksum_url + " (expected " + *published + ", got " + computed +
                     "); not using it.\n");
      return false;
    case BuildTrust::Unverifiable:
      print(sys, "Previous build at " + url + " came over plain HTTP and " + checksum_url +
                     " publishes no SHA-256 for it; not using it.\n");
      return false;
  }
  return false;
}

std::string parent_directory(std::string_view path) {
  // Both separators count, so "C:\x\a.exe" gives "C:\x" and "C:/x/a.exe" gives "C:/x". A bare file
  // name gives an empty string, which restore_previous_build rejects.
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash));
}

}  // namespace

// An unreachable server, a non-2xx status, a body that is too small or a build that fails the
// trust rule each give nullopt, not an error. Errors are kept for a client that cannot be built, a
// body that breaks off, and a staging file that cannot be written.
Result<std::optional<std::string>> download_previous_build(System& sys, std::string_view server_url) {
  const std::string url = previous_build_url(server_url);
  auto response = sys.http.get(url, kDownloadTimeout, where::kUserAgent);
  if (!response) {
    Error cause = http_failure_error(response.error());
    switch (response.error().stage) {
      case HttpFailure::Stage::Build:
        return fail(std::move(cause).context("building HTTP client"));
      case HttpFailure::Stage::Send:
        print(sys, "Could not reach " + url + " for rollback: " + cause.one_line() + "\n");
        return std::optional<std::string>();
      case HttpFailure::Stage::Body:
        return fail(std::move(cause).context("reading body of " + url));
    }
  }
  // Any status outside 200..299, such as 404 or 503, means there is no previous build, and the
  // reason is printed.
  if (response->status < 200 || response->status > 299) {
    print(sys, "No previous build at " + url + " (HTTP " + http_status_text(response->status) +
                   "); cannot roll back further.\n");
    return std::optional<std::string>();
  }
  const std::string& body = response->body;
  if (body.size() < kMinimumBuildSize) {
    print(sys, "Previous build at " + url + " looks too small (" + std::to_string(body.size()) +
                   " bytes); skipping.\n");
    return std::optional<std::string>();
  }
  if (!usable_previous_build(sys, url, body)) return std::optional<std::string>();
  // The pid-and-time stem keeps repeated or concurrent runs from writing to the same temp file.
  const std::string staged =
      join_path(sys.host.temp_directory(), "varo-agent-previous-" + temp_file_stem(sys) + ".exe");
  if (auto written = sys.files.write_file(staged, body); !written)
    return fail(written.error().context("writing " + staged));
  print(sys, "Downloaded previous build from " + url + "\n");
  return std::optional<std::string>(staged);
}

Status restore_previous_build(System& sys, std::string_view target, std::string_view backup) {
  const std::string dir = parent_directory(target);
  if (dir.empty()) return fail("target path " + std::string(target) + " has no parent directory");
  // A leftover parked file from an earlier run is deleted first. A failed delete is ignored,
  // because the replacing rename below still targets the same name.
  const std::string parked = join_path(dir, "varo-agent.exe.new");
  (void)sys.files.delete_file(parked);

  // Only an existing target is parked; if the failed binary is already gone, the backup is renamed
  // straight into place.
  if (sys.files.metadata(target)) {
    if (auto moved = sys.files.rename_replace(target, parked); !moved)
      return fail(moved.error().context("moving failed binary to " + parked));
    print(sys, "Moved failed binary to " + parked + "\n");
  }
  // The backup is renamed, not copied, so after success nothing is left at `backup`.
  if (auto restored = sys.files.rename_replace(backup, target); !restored)
    return fail(restored.error().context("restoring previous binary to " + std::string(target)));
  print(sys, "Restored previous build to " + std::string(target) + "\n");

  if (auto started = start_service(sys, where::kServiceName); !started)
    return fail(started.error().context("starting previous build"));
  print(sys, "Started previous build of the service.\n");

  // A previous build that does not come up either is reported, not failed: the machine is as
  // close to its old state as the installer can bring it.
  auto running = wait_for_service_running(sys, where::kServiceName);
  // An error is only a warning here. A value holding a PID reports that PID, while an empty value
  // still means RUNNING, just without a PID to show.
  if (!running)
    print(sys, "Warning: previous build did not come back up either: " + running.error() + "\n");
  else if (*running)
    print(sys, "Previous build is running as PID " + std::to_string(**running) + ".\n");
  else
    print(sys, "Previous build is RUNNING.\n");
  print(sys, "Rolled back to previous build; please send agent.log to support.\n");
  return {};
}

// Gives rolled_back only when restore_previous_build succeeds; every other path gives failed, with
// `message` kept at the front of the text.
InstallOutcome rollback_to_previous_build(System& sys, std::string_view message,
                                          std::string_view server_url) {
  auto also_failed = [&](const Error& error) {
    return InstallOutcome::failed(Error(std::string(message) + "; rollback also failed: " + error.one_line()));
  };
  auto nothing_to_restore = [&] {
    return InstallOutcome::failed(Error(std::string(message) + "; no previous build available to roll back to"));
  };

  // The service is stopped and leftover processes are ended before any file is touched.
  if (auto stopped = stop_failed_service(sys); !stopped) return also_failed(stopped.error());
  kill_leftover_processes(sys);

  // An existing backup is used as it is. The server is asked only when no backup exists.
  if (!sys.files.metadata(where::kAgentBackup)) {
    auto staged = download_previous_build(sys, server_url);
    // A download error is logged and reported as nothing to restore, the same outcome as a server
    // that has no previous build.
    if (!staged) {
      log::warn("failed to download previous build for rollback", {log::Field::error("error", staged.error())});
      return nothing_to_restore();
    }
    if (!*staged) {
      print(sys, "No previous build available on the server to roll back to.\n");
      return nothing_to_restore();
    }
    // The staged temp file is deleted whether or not the copy succeeded.
    auto copied = sys.files.copy_file(**staged, where::kAgentBackup);
    (void)sys.files.delete_file(**staged);
    if (!copied) return also_failed(copied.error().context("staging downloaded previous build as backup"));
  }

  if (auto restored = restore_previous_build(sys, where::kAgentExe, where::kAgentBackup); !restored)
    return also_failed(restored.error());
  return InstallOutcome::rolled_back(std::string(message) + "; rolled back to previous build");
}

}  // namespace varo
