// A build on its way from the portal to the staging folder, hashed as it arrives.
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
// "{pid hex}-{unix nanoseconds hex}": unique per process and moment.
std::string temp_file_stem(System& sys);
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

}  // namespace varo
