// The portal as the installer sees it: where the builds and their digests are published, how
// an HTTP failure reads, whether a fetched build may run, and where it is staged. The download
// and the rollback fetch through here, so both apply the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/piece_pipeline.h"
#include "core/sha256.h"
#include "platform/ports.h"

namespace varo {

// A smaller body is an error page or a placeholder, not an agent build.
inline constexpr size_t kMinimumBuildSize = 1024;
// A larger one is not an agent build either; refusing it keeps a wrong or hostile server from
// filling the disk.
inline constexpr uint64_t kMaximumBuildSize = uint64_t{1} << 30;
// version.json holds one digest; anything much larger is not one.
inline constexpr size_t kMaximumVersionJsonSize = 64 * 1024;

// What version.json says of a build. Each member is nullopt when it is not published: any
// failure to fetch or read the document counts as nothing published.
struct PublishedBuild {
  std::optional<std::string> sha256;   // the "sha256" text exactly as served
  std::optional<std::string> version;  // "version": printable ASCII, at most 64 characters
};
PublishedBuild fetch_published_build(System& sys, std::string_view url);
// From a version.json body: members only of one JSON object, and only when they are strings.
PublishedBuild parse_published_build(std::string_view body);
// "{pid hex}-{unix nanoseconds hex}": unique per process and moment.
std::string temp_file_stem(System& sys);
std::string agent_build_url(std::string_view server_url);
std::string version_json_url(std::string_view server_url);
std::string previous_build_url(std::string_view server_url);
std::string previous_version_json_url(std::string_view server_url);

// "404 Not Found", or "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_text(uint16_t status);
// "HTTP status client error (404 Not Found) for url (URL)" (4xx) or "... server error ..." (5xx).
std::string http_status_error(uint16_t status, std::string_view url);
// The client's failure as an error chain: its kind text over the detail it gave, if any.
Error http_failure_error(const HttpFailure& failure);

// Whether a downloaded build may be run. Over HTTPS the verified certificate authenticates the
// server, so a build without a published digest is acceptable; over plain HTTP nothing does,
// and only a matching published digest makes a build usable.
enum class BuildTrust {
  DigestMatch,     // a published digest matched
  DigestMismatch,  // a published digest did not match: never usable
  TlsOnly,         // no digest published, fetched over https
  Unverifiable,    // no digest published, fetched over plain http: never usable
};
BuildTrust judge_build(std::string_view url, const std::optional<std::string>& published,
                       std::string_view computed_sha256);
// Case-insensitive hexadecimal comparison of equal-length digests; an empty one never matches.
bool sha256_matches(std::string_view published, std::string_view computed);
// Why a build fetched from `url` over plain HTTP without a digest is refused, and how to fix it.
std::string plain_http_refusal(std::string_view url, std::string_view checksum_hint);

// A failed GET of `url` as the run reports it: the client failure under what was being done.
Error http_failure_in_context(const HttpFailure& failure, std::string_view url);
// A build's body on its way from the network to its staging file: each piece is counted as it
// arrives, then hashed and written on a thread of its own while the next piece is received; a
// few pieces wait at most, so memory stays flat whatever the build's size. Whatever
// ends the download early (the server, the size limit, the disk, the caller), the partial file
// is removed; only keep() hands the file over.
class StagedDownload final : public BodySink {
 public:
  // `keep_status`: whether a response with that status carries a build (its body is read);
  // other bodies are left unread and nothing is written.
  StagedDownload(System& sys, std::string url, std::string path, bool (*keep_status)(uint16_t));
  ~StagedDownload() override;
  StagedDownload(const StagedDownload&) = delete;
  StagedDownload& operator=(const StagedDownload&) = delete;

  bool accept(const HttpHead& head) override;
  bool write(std::string_view piece) override;

  // After the GET: flushes the file to the disk (it stays open) and gives the sink's own
  // failure (a build over the size limit, a write that failed), which outweighs whatever the
  // GET then reported.
  Status finish();
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  // The digest of every byte written; valid after finish().
  const std::string& sha256() const { return sha256_; }
  // The file stays on disk and belongs to the caller, with the handle it was written through:
  // while that is open nobody else can change the file.
  std::unique_ptr<WritableFile> keep();

 private:
  // On the pipeline's thread: one piece to disk and into the hash.
  bool store(std::string_view piece);

  System& sys_;
  std::string url_, path_;
  bool (*keep_status_)(uint16_t);
  // file_, hash_ and store_problem_ belong to the pipeline's thread until it has ended.
  std::unique_ptr<WritableFile> file_;
  bool created_ = false, kept_ = false;
  uint64_t size_ = 0;
  Sha256 hash_;
  std::string sha256_;
  std::optional<Error> problem_;
  std::optional<Error> store_problem_;
  PiecePipeline pipeline_;
};

// "{staging folder}\\{name_prefix}{temp_file_stem}.exe", once the staging folder exists and
// is a real folder (a junction there could send a build anywhere).
Result<std::string> staging_path(System& sys, std::string_view name_prefix);
// A build's GET into `download`, with the build download's time limit. The outer error is the
// sink's own (limit, disk); the inner one the client's.
Result<std::expected<HttpHead, HttpFailure>> fetch_build(System& sys, std::string_view url,
                                                         StagedDownload& download);
// The SHA-256 of a file on disk, read piece by piece.
Result<std::string> file_sha256(System& sys, std::string_view path);

}  // namespace varo
