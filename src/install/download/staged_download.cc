/*
 * Streams a build's HTTP body into a staging file while hashing it, and names that file. The HTTP
 * client drives StagedDownload through accept and write. write only counts and queues pieces, and
 * the pipeline's thread writes and hashes them through store. fetch_build then calls finish, which
 * waits for the pipeline and settles the one error to report. Only keep() stops the destructor
 * from deleting the file.
 */
#include "install/download/staged_download.h"

#include <algorithm>

#include "core/locations.h"
#include "core/text.h"
#include "install/download/http_errors.h"
#include "install/waits.h"

namespace varo {

std::string temp_file_stem(System& sys) {
  std::optional<int64_t> ns = sys.clock.system_time_ns();
  // An unreadable or non-positive clock gives 0, so the stem still holds the process id.
  uint64_t since_epoch = ns && *ns > 0 ? static_cast<uint64_t>(*ns) : 0;
  return to_hex_lower(sys.host.process_id()) + "-" + to_hex_lower(since_epoch);
}

namespace {

// Pieces received but not yet hashed and written: enough to ride out a slow write or a burst
// from the network, few enough that memory stays flat.
constexpr size_t kPiecesInFlight = 4;

}  // namespace

StagedDownload::StagedDownload(System& sys, std::string url, std::string path, bool (*keep_status)(uint16_t))
    : sys_(sys),
      url_(std::move(url)),
      path_(std::move(path)),
      keep_status_(keep_status),
      pipeline_(kPiecesInFlight, [this](std::string_view piece) { return store(piece); }) {}

// The pipeline is abandoned first, because its thread calls store, which uses file_. The delete
// runs only for a file this download created and keep() did not take.
StagedDownload::~StagedDownload() {
  pipeline_.abandon();
  file_.reset();
  if (created_ && !kept_) (void)sys_.files.delete_file(path_);
}

bool StagedDownload::accept(const HttpHead& head) {
  if (!keep_status_(head.status)) return false;
  // An announced length is refused before any file exists. Without one, write enforces the limit
  // as pieces arrive.
  if (head.content_length && *head.content_length > kMaximumBuildSize) {
    problem_ = Error("refusing to download " + url_ + ": the server announces " +
                     std::to_string(*head.content_length) + " bytes, more than the 1 GiB (" +
                     std::to_string(kMaximumBuildSize) + " bytes) an agent build may have");
    return false;
  }
  auto file = sys_.files.create_file(path_);
  if (!file) {
    problem_ = std::move(file.error()).context("writing " + path_);
    return false;
  }
  file_ = std::move(*file);
  created_ = true;
  return true;
}

bool StagedDownload::write(std::string_view piece) {
  // Written as a subtraction so it cannot overflow. With size_ at 2^30 - 10, a 16-byte piece is
  // refused, so size_ never passes the limit.
  if (piece.size() > kMaximumBuildSize - size_) {
    problem_ = Error("refusing to download " + url_ + ": the server sent more than the 1 GiB (" +
                     std::to_string(kMaximumBuildSize) + " bytes) an agent build may have; stopped there");
    return false;
  }
  // The disk's failure is the consumer's to keep; it reaches here as a refused push.
  if (!pipeline_.push(piece)) return false;
  size_ += piece.size();
  return true;
}

bool StagedDownload::store(std::string_view piece) {
  if (auto written = file_->write(piece); !written) {
    // Kept apart from problem_, which the receiving thread owns; finish merges the two once the
    // pipeline has ended.
    store_problem_ = std::move(written.error()).context("writing " + path_);
    return false;
  }
  hash_.update(piece);
  return true;
}

Status StagedDownload::finish() {
  // Every piece received is on disk and hashed, or the disk's failure is known, once this returns.
  pipeline_.finish();
  // A size-limit or create error already in problem_ outranks a disk failure, and an error
  // reported through pipeline_.fault() comes after both.
  if (store_problem_ && !problem_) problem_ = std::move(store_problem_);
  if (std::string fault = pipeline_.fault(); !fault.empty() && !problem_)
    problem_ = Error(std::move(fault)).context("writing " + path_);
  if (file_) {
    if (!problem_)
      if (auto flushed = file_->flush(); !flushed) problem_ = std::move(flushed.error()).context("writing " + path_);
    // Taken whenever a file was opened, even after a failure; with no file, sha256_ stays empty.
    sha256_ = hash_.finish_hex();
  }
  if (problem_) return fail(*problem_);
  return {};
}

std::unique_ptr<WritableFile> StagedDownload::keep() {
  kept_ = true;
  return std::move(file_);
}

Result<std::string> staging_path(System& sys, std::string_view name_prefix) {
  const std::string dir = where::kStagingDir;
  auto refused = [&](Error cause) { return fail(std::move(cause).context("preparing the staging folder " + dir)); };
  if (auto made = sys.files.create_directories(dir); !made) return refused(std::move(made.error()));
  auto info = sys.files.metadata(dir);
  if (!info) return refused(std::move(info.error()));
  if (info->is_reparse_point || !info->is_directory)
    return refused(Error("it is a junction, a symbolic link or not a folder; a build is never staged through one"));
  return join_path(dir, std::string(name_prefix) + temp_file_stem(sys) + ".exe");
}

Result<std::expected<HttpHead, HttpFailure>> fetch_build(System& sys, std::string_view url,
                                                         StagedDownload& download) {
  auto head = sys.http.get_to(url, waits::kBuildTimeout, where::kUserAgent, download);
  // finish runs whatever the GET returned, so the sink's own error replaces the client's result.
  if (auto finished = download.finish(); !finished) return fail(std::move(finished.error()));
  return head;
}

}  // namespace varo
