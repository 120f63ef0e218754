#include "platform/http_session.h"

namespace varo {

namespace {

using Stage = HttpFailure::Stage;

bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The credentials are the ones the admin wrote into the proxy URL; without them the 407 is
// the answer, never the logged-on user's.
std::expected<HopHead, HttpFailure> send_hop(HopTransport& transport, const Url& url, std::string_view shown,
                                             const std::optional<ProxyChoice>& proxy) {
  auto head = transport.send(url, shown, proxy);
  if (!head || head->status != 407 || !proxy || proxy->username.empty()) return head;
  auto again = transport.send_with_proxy_credentials(*proxy);
  if (!again) return std::unexpected(std::move(again.error()));
  if (*again) return std::move(**again);
  return head;
}

}  // namespace

HttpFailure http_failure(Stage stage, std::string_view kind, std::string_view url, std::string detail) {
  return HttpFailure{stage, std::string(kind) + " for url (" + display_url(url) + ")", std::move(detail)};
}

std::expected<HttpHead, HttpFailure> get_following_redirects(std::string_view url_text, HopTransport& transport,
                                                             const EnvLookup& env,
                                                             const std::optional<MachineProxy>& machine,
                                                             BodySink& sink) {
  std::string current(url_text);
  for (int redirects = 0;; ++redirects) {
    auto url = parse_url(current);
    if (!url) return std::unexpected(http_failure(Stage::Build, "builder error", current, "not an http:// or https:// URL"));
    auto proxy = choose_proxy(*url, env, machine);
    if (!proxy) return std::unexpected(http_failure(Stage::Build, "builder error", current, proxy.error().message()));
    // The transport quotes `shown` in its failures; they reach the console and the log.
    auto head = send_hop(transport, *url, display_url(current), *proxy);
    if (!head) return std::unexpected(std::move(head.error()));

    // A Location that cannot be understood leaves the redirect itself as the answer.
    std::optional<std::string> next;
    if (is_redirect(head->status) && head->location) next = resolve_location(*url, *head->location);
    if (!next) {
      HttpHead final_head{head->status, std::move(head->reason), head->content_length};
      if (!sink.accept(final_head)) return final_head;
      if (auto body = transport.read_body(sink); !body) return std::unexpected(std::move(body.error()));
      return final_head;
    }
    if (redirects == kMaxRedirects)
      return std::unexpected(http_failure(Stage::Send, "error following redirect", current, "too many redirects"));
    // A certificate-checked origin must not hand the download to an unauthenticated one.
    if (url->scheme == "https" && next->starts_with("http://"))
      return std::unexpected(http_failure(Stage::Send, "error following redirect", current,
                                          "refusing to follow a redirect from https to " + display_url(*next)));
    current = std::move(*next);
  }
}

}  // namespace varo
