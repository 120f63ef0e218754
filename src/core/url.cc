#include "core/url.h"

#include <charconv>

#include "core/text.h"

namespace varo {

namespace {

uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Removes "/./" and "/../" segments so a relative redirect lands where a browser would go.
std::string remove_dot_segments(std::string_view path) {
  std::string query;
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    query = std::string(path.substr(q));
    path = path.substr(0, q);
  }
  std::string out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t next = path.find('/', pos + 1);
    std::string_view segment = path.substr(pos, next == std::string_view::npos ? path.npos : next - pos);
    if (segment == "/.") {
      if (next == std::string_view::npos) out += '/';
    } else if (segment == "/..") {
      size_t slash = out.find_last_of('/');
      out.erase(slash == std::string::npos ? 0 : slash);
      if (next == std::string_view::npos) out += '/';
    } else {
      out += segment;
    }
    if (next == std::string_view::npos) break;
    pos = next;
  }
  // Appending rather than assigning or prepending literals: g++ 12 warns (-Wrestrict) about
  // those on strings it has inlined, though they are sound.
  if (out.empty()) out.push_back('/');
  out += query;
  return out;
}

// A registered name (letters, digits, "-._~", sub-delimiters, percent escapes) or a bracketed
// IPv6 literal. Anything else could change meaning when the URL is written out again.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    return host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") ==
           std::string_view::npos;
  }
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Url url;
  url.scheme = ascii_lower(text.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!valid_host(host)) return std::nullopt;
  url.host = ascii_lower(host);
  url.port = default_port(url.scheme);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return std::nullopt;
    url.port = static_cast<uint16_t>(value);
  }
  if (path.empty() || path.front() != '/') url.path.push_back('/');
  url.path += path;
  return url;
}

std::string url_text(const Url& url) {
  std::string out = url.scheme + "://" + url.host;
  if (url.port != default_port(url.scheme)) {
    out += ':';
    out += std::to_string(url.port);
  }
  out += url.path;
  return out;
}

std::string display_url(std::string_view text) {
  std::string out;
  size_t rest = 0;
  if (size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    rest = scheme_end + 3;
    out.append(text.substr(0, rest));
    size_t authority_end = text.find_first_of("/?#", rest);
    std::string_view authority = text.substr(rest, authority_end == std::string_view::npos ? text.npos : authority_end - rest);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) rest += at + 1;
  }
  std::string_view tail = text.substr(rest);
  out.append(tail.substr(0, tail.find_first_of("?#")));
  return out;
}

std::optional<std::string> resolve_location(const Url& base, std::string_view location) {
  std::string loc = trim_unicode(location);
  if (loc.empty()) return std::nullopt;
  if (loc.find("://") != std::string_view::npos) {
    auto absolute = parse_url(loc);
    if (!absolute) return std::nullopt;
    return url_text(*absolute);
  }
  Url next = base;
  next.userinfo.clear();
  if (loc.starts_with("//")) {
    auto absolute = parse_url(base.scheme + ":" + loc);
    if (!absolute) return std::nullopt;
    return url_text(*absolute);
  }
  if (loc.front() == '/') {
    next.path = remove_dot_segments(loc);
  } else if (loc.front() == '?') {
    next.path = base.path.substr(0, base.path.find('?')) + loc;
  } else {
    std::string dir = base.path.substr(0, base.path.find('?'));
    dir.erase(dir.find_last_of('/') + 1);
    next.path = remove_dot_segments(dir + loc);
  }
  return url_text(next);
}

}  // namespace varo
