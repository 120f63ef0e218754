// The policy of one GET across its hops, apart from the transport that carries each hop: which
// proxy each hop goes through, when a proxy's 407 is answered, which redirects are followed and
// how many, and where a redirect may lead. The Win32 transport is WinHTTP (platform/win); the
// tests script one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/proxy.h"
#include "core/url.h"
#include "platform/ports.h"

namespace varo {

inline constexpr int kMaxRedirects = 10;

// The client's failure texts: the kind, then " for url (URL)".
HttpFailure http_failure(HttpFailure::Stage stage, std::string_view kind, std::string_view url,
                         std::string detail);

// A response as far as its headers.
struct HopHead {
  uint16_t status = 0;
  std::string reason;                   // "Not Found"
  std::optional<std::string> location;  // the Location header, as sent
  std::optional<uint64_t> content_length;
};

// Carries one request at a time, each over a fresh session. `shown` is the URL text its
// failures name.
class HopTransport {
 public:
  virtual ~HopTransport() = default;
  // Opens a session through `proxy` (none: direct), sends the GET and reads the response
  // headers; for HTTPS the server's certificate has been judged before anything is returned.
  virtual std::expected<HopHead, HttpFailure> send(const Url& url, std::string_view shown,
                                                   const std::optional<ProxyChoice>& proxy) = 0;
  // Gives the last request the proxy's credentials and sends it again. nullopt: the challenge
  // offers nothing they could answer, and the 407 stands.
  virtual std::expected<std::optional<HopHead>, HttpFailure> send_with_proxy_credentials(
      const ProxyChoice& proxy) = 0;
  // The body of the last request's response, piece by piece into `sink`, checked against its
  // announced length.
  virtual std::expected<void, HttpFailure> read_body(BodySink& sink) = 0;
};

// GET `url`, following redirects: every hop takes its own proxy decision (core/proxy.h); a
// proxy that asks for credentials gets the ones written in its URL, once per hop. The final
// response's head is returned whatever its status; its body goes to `sink` when it accepts it.
std::expected<HttpHead, HttpFailure> get_following_redirects(std::string_view url, HopTransport& transport,
                                                             const EnvLookup& env,
                                                             const std::optional<MachineProxy>& machine,
                                                             BodySink& sink);

}  // namespace varo
