#include "install/portal.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/locations.h"
#include "core/text.h"
#include "install/waits.h"

namespace varo {

namespace {

constexpr std::string_view kBuildPath = "/static/downloads/varo-agent/windows/varo-agent.exe";
constexpr std::string_view kVersionPath = "/static/downloads/varo-agent/windows/version.json";
constexpr std::string_view kPreviousPath =
    "/static/downloads/varo-agent/windows/previous/varo-agent.exe";
constexpr std::string_view kPreviousVersionPath =
    "/static/downloads/varo-agent/windows/previous/version.json";

std::string endpoint(std::string_view server_url, std::string_view path) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return std::string(server_url) + std::string(path);
}

}  // namespace

std::string agent_build_url(std::string_view server_url) { return endpoint(server_url, kBuildPath); }
std::string version_json_url(std::string_view server_url) { return endpoint(server_url, kVersionPath); }
std::string previous_build_url(std::string_view server_url) {
  return endpoint(server_url, kPreviousPath);
}
std::string previous_version_json_url(std::string_view server_url) {
  return endpoint(server_url, kPreviousVersionPath);
}

std::string temp_file_stem(System& sys) {
  std::optional<int64_t> ns = sys.clock.system_time_ns();
  uint64_t since_epoch = ns && *ns > 0 ? static_cast<uint64_t>(*ns) : 0;
  return to_hex_lower(sys.host.process_id()) + "-" + to_hex_lower(since_epoch);
}

std::string http_status_text(uint16_t status) {
  static const std::pair<uint16_t, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status) + " <unknown status code>";
}

std::string http_status_error(uint16_t status, std::string_view url) {
  std::string kind = status >= 500 ? "HTTP status server error" : "HTTP status client error";
  return kind + " (" + http_status_text(status) + ") for url (" + std::string(url) + ")";
}

Error http_failure_error(const HttpFailure& failure) {
  if (failure.detail.empty()) return Error(failure.message);
  return Error(failure.detail).context(failure.message);
}

bool sha256_matches(std::string_view published, std::string_view computed) {
  // An empty text is no digest: two of them agree on nothing.
  return !computed.empty() && published.size() == computed.size() &&
         ascii_lower(published) == ascii_lower(computed);
}

BuildTrust judge_build(std::string_view url, const std::optional<std::string>& published,
                       std::string_view computed_sha256) {
  if (published)
    return sha256_matches(*published, computed_sha256) ? BuildTrust::DigestMatch
                                                       : BuildTrust::DigestMismatch;
  return ascii_lower(url.substr(0, 8)) == "https://" ? BuildTrust::TlsOnly : BuildTrust::Unverifiable;
}

std::string plain_http_refusal(std::string_view url, std::string_view checksum_hint) {
  return "refusing to install " + std::string(url) +
         ": it was downloaded over plain HTTP and the server published no SHA-256 to verify it "
         "against, so nothing proves it is the server's build. " +
         std::string(checksum_hint) + " Aborting before any install action.";
}

PublishedBuild fetch_published_build(System& sys, std::string_view url) {
  auto response = sys.http.get(url, waits::kChecksumTimeout, where::kUserAgent, kMaximumVersionJsonSize);
  if (!response || (response->status >= 400 && response->status <= 599)) return {};
  return parse_published_build(response->body);
}

PublishedBuild parse_published_build(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto text = [&doc](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  PublishedBuild published{text("sha256"), text("version")};
  // It is shown in Installed apps and written into a registry file: nothing but a plain label.
  if (published.version &&
      (published.version->empty() || published.version->size() > 64 ||
       std::any_of(published.version->begin(), published.version->end(), [](char c) { return c < 0x20 || c > 0x7e; })))
    published.version.reset();
  return published;
}

Error http_failure_in_context(const HttpFailure& failure, std::string_view url) {
  Error cause = http_failure_error(failure);
  switch (failure.stage) {
    case HttpFailure::Stage::Build: return std::move(cause).context("building HTTP client");
    case HttpFailure::Stage::Send: return std::move(cause).context("GET " + std::string(url));
    case HttpFailure::Stage::Body: break;
  }
  return std::move(cause).context("reading body of " + std::string(url));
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

StagedDownload::~StagedDownload() {
  pipeline_.abandon();
  file_.reset();
  if (created_ && !kept_) (void)sys_.files.delete_file(path_);
}

bool StagedDownload::accept(const HttpHead& head) {
  if (!keep_status_(head.status)) return false;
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
    store_problem_ = std::move(written.error()).context("writing " + path_);
    return false;
  }
  hash_.update(piece);
  return true;
}

Status StagedDownload::finish() {
  // Every piece received is on disk and hashed, or the disk's failure is known, once this returns.
  pipeline_.finish();
  if (store_problem_ && !problem_) problem_ = std::move(store_problem_);
  if (std::string fault = pipeline_.fault(); !fault.empty() && !problem_)
    problem_ = Error(std::move(fault)).context("writing " + path_);
  if (file_) {
    if (!problem_)
      if (auto flushed = file_->flush(); !flushed) problem_ = std::move(flushed.error()).context("writing " + path_);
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
  if (auto finished = download.finish(); !finished) return fail(std::move(finished.error()));
  return head;
}

Result<std::string> file_sha256(System& sys, std::string_view path) {
  auto file = sys.files.open_read(path);
  if (!file) return fail(std::move(file.error()));
  auto size = (*file)->size();
  if (!size) return fail(std::move(size.error()));
  Sha256 hash;
  for (uint64_t offset = 0; offset < *size;) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(*size - offset, kHttpPieceSize));
    auto piece = (*file)->read_at(static_cast<int64_t>(offset), length);
    if (!piece) return fail(std::move(piece.error()));
    hash.update(*piece);
    offset += length;
  }
  return hash.finish_hex();
}

}  // namespace varo
