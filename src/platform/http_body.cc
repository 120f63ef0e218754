// The whole-body GET for small documents, on top of the streaming one.
#include "platform/http_session.h"
#include "platform/ports.h"

namespace varo {

namespace {

// Keeps the body up to a limit; a body announced or found to be larger is refused before it
// grows past the limit.
class BoundedBody final : public BodySink {
 public:
  explicit BoundedBody(size_t max) : max_(max) {}
  bool accept(const HttpHead& head) override {
    too_large_ = head.content_length && *head.content_length > max_;
    return !too_large_;
  }
  bool write(std::string_view piece) override {
    if (piece.size() > max_ - body_.size()) return !(too_large_ = true);
    body_.append(piece);
    return true;
  }
  bool too_large() const { return too_large_; }
  std::string take() { return std::move(body_); }

 private:
  size_t max_;
  bool too_large_ = false;
  std::string body_;
};

}  // namespace

std::expected<HttpResponse, HttpFailure> Http::get(std::string_view url, std::chrono::milliseconds total_timeout,
                                                   std::string_view user_agent, size_t max_body) {
  BoundedBody body(max_body);
  auto head = get_to(url, total_timeout, user_agent, body);
  if (body.too_large())
    return std::unexpected(http_failure(HttpFailure::Stage::Body, "error decoding response body", url,
                                        "request or response body error: the body is larger than " +
                                            std::to_string(max_body) + " bytes"));
  if (!head) return std::unexpected(std::move(head.error()));
  return HttpResponse{head->status, std::move(head->reason), body.take()};
}

}  // namespace varo
