// The small part of URL handling the HTTP client needs: splitting an http(s) URL into the pieces
// WinHTTP takes, and resolving a redirect's Location against the URL that answered it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varo {

struct Url {
  std::string scheme;    // "http" or "https", lower case
  std::string userinfo;  // as written before "@", possibly empty
  std::string host;      // lower case; an IPv6 literal keeps its brackets
  uint16_t port = 0;     // the explicit port, else the scheme's default
  std::string path;      // path and query, always beginning with "/"; no fragment
};

// nullopt for anything but an absolute http:// or https:// URL with a host.
std::optional<Url> parse_url(std::string_view text);
// Scheme, host, port (when not the default) and path: the form used in messages and redirects.
std::string url_text(const Url& url);
// `text` as it may be shown or logged: without the userinfo of its authority (a password) and
// without its query and fragment (tokens, signed-link secrets); the rest as written. Works on
// any text, a URL this module would refuse included, since failure messages quote those too.
std::string display_url(std::string_view text);
// The absolute URL a Location header points to, or nullopt when it cannot be understood.
std::optional<std::string> resolve_location(const Url& base, std::string_view location);

}  // namespace varo
