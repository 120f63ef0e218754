// Fuzzes what a server or an admin controls on the HTTP path: the Location header of a redirect
// (resolved against the request's URL), the URL itself, and the proxy variables. NUL bytes split
// the input into base URL, Location, proxy value and NO_PROXY list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/proxy.h"
#include "core/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 4) parts.emplace_back();
    else parts.back() += static_cast<char>(data[i]);
  }
  parts.resize(4);
  const auto base = varo::parse_url(parts[0]);
  if (!base) return 0;
  // A parsed URL's text form parses back to the same pieces (userinfo aside).
  const auto again = varo::parse_url(varo::url_text(*base));
  if (!again || again->host != base->host || again->port != base->port || again->path != base->path ||
      again->scheme != base->scheme)
    std::abort();
  // Whatever a server sends as Location, what the client follows is an http(s) URL with a host.
  if (auto next = varo::resolve_location(*base, parts[1]); next && !varo::parse_url(*next)) std::abort();

  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY" || name == "HTTPS_PROXY") return parts[2];
    if (name == "NO_PROXY") return parts[3];
    return std::nullopt;
  };
  if (auto proxy = varo::choose_proxy(*base, env); proxy && *proxy) {
    if ((*proxy)->host.empty() || (*proxy)->port == 0) std::abort();
    if (varo::no_proxy_matches(parts[3], base->host)) std::abort();
  }
  return 0;
}
