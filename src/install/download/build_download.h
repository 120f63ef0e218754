// One build fetched from the portal, staged and put through every check a build must pass before
// it may run as the service: the server's answer, the size, the published digest and the
// signer. The new build and the previous build of a rollback both come through here; they
// differ only in what their runs make of a build that stopped at a check (an error for the new
// build, a line and no rollback for the previous one) and in how they word it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "install/download/build_trust.h"
#include "install/download/staged_build.h"
#include "install/download/http_errors.h"
#include "install/download/portal.h"
#include "platform/ports.h"

namespace varo {

struct BuildSource {
  std::string build_url;     // as requested: it may hold credentials and is never shown
  std::string checksum_url;  // the version.json that publishes its digest
  std::string_view staging_prefix;
  // Whether an answer with this status carries the build (its body is read).
  bool (*carries_build)(uint16_t) = nullptr;
  // How the signer's refusal names the build.
  std::string signer_subject;
  // The new build's digest is fetched before the build itself; without one here, version.json
  // is fetched only for a body that passed the size check.
  std::optional<PublishedBuild> published;
};

// Where a download came to rest: staged, or the first check that stopped it, with what that
// check saw. A build that stopped at a check leaves nothing in the staging folder.
struct BuildDownload {
  enum class Verdict { Staged, NoAnswer, Refused, TooSmall, DigestMismatch, Unverifiable, SignerRefused };
  Verdict verdict = Verdict::Staged;
  std::optional<StagedBuild> staged;      // Staged
  std::optional<HttpFailure> no_answer;   // NoAnswer: the client's failure
  uint16_t status = 0;                    // the server's answer, from Refused on
  uint64_t size = 0;                      // bytes received, from TooSmall on
  std::string sha256;                     // of every byte received, from TooSmall on
  PublishedBuild published;               // from DigestMismatch on
  BuildTrust trust = BuildTrust::Unverifiable;  // from DigestMismatch on
  std::optional<std::string> signer;      // Staged: the installer's own signer, when it signs
  std::optional<Error> signer_refusal;    // SignerRefused
};

// The errors are the run's own: the staging folder, the disk, a build over the size limit.
Result<BuildDownload> download_build(System& sys, const BuildSource& source);

}  // namespace varo
