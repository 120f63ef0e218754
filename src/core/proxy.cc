#include "core/proxy.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "core/winhttp_proxy.h"

namespace varo {

namespace {

std::optional<std::string> first_set(const EnvLookup& env, std::string_view lower,
                                     std::string_view upper, std::string* which) {
  for (std::string_view name : {lower, upper}) {
    auto value = env(name);
    if (value && !trim_unicode(*value).empty()) {
      *which = std::string(name);
      return trim_unicode(*value);
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  uint32_t value = 0;
  int parts = 0;
  while (parts < 4) {
    unsigned octet = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), octet);
    if (ec != std::errc() || end == text.data() || octet > 255) return std::nullopt;
    value = (value << 8) | octet;
    ++parts;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (parts < 4) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return value;
}

bool no_proxy_entry_matches(std::string entry, std::string_view host) {
  if (entry == "*") return true;
  if (size_t slash = entry.find('/'); slash != std::string::npos) {
    auto net = parse_ipv4(std::string_view(entry).substr(0, slash));
    auto ip = parse_ipv4(host);
    unsigned bits = 0;
    std::string_view len = std::string_view(entry).substr(slash + 1);
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (!net || !ip || ec != std::errc() || end != len.data() + len.size() || bits > 32) return false;
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (*net & mask) == (*ip & mask);
  }
  // "host:port" and "[v6]:port": the port does not narrow the match.
  if (!entry.empty() && entry.front() == '[') {
    entry = entry.substr(0, entry.find(']') + 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    entry = entry.substr(0, entry.find(':'));
  }
  if (entry.starts_with("*.")) entry.erase(0, 2);
  else if (entry.starts_with(".")) entry.erase(0, 1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // Bare IPv6 entries compare against the bracketed host.
  if (host.size() == entry.size() + 2 && host.front() == '[' && host.substr(1, entry.size()) == entry)
    return true;
  // Addresses match whole, never as a suffix: "0.0.1" must not cover 127.0.0.1.
  if (parse_ipv4(host) || host.starts_with('[')) return false;
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<ProxyChoice> parse_proxy(std::string_view value, const std::string& which) {
  std::string text(value);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  std::string scheme = ascii_lower(text.substr(0, text.find("://")));
  // WinHTTP speaks only to HTTP proxies; https:// and socks proxies cannot be honoured, and
  // silently going direct would surprise an admin who set them.
  if (scheme != "http")
    return fail(which + " names a " + scheme + " proxy; only http:// proxies are supported");
  auto proxy = parse_url(text);
  if (!proxy) return fail(which + " is not a valid proxy URL");
  ProxyChoice choice{which, proxy->host, proxy->port, {}, {}};
  if (!proxy->userinfo.empty()) {
    size_t colon = proxy->userinfo.find(':');
    choice.username = percent_decode(std::string_view(proxy->userinfo).substr(0, colon));
    if (colon != std::string::npos)
      choice.password = percent_decode(std::string_view(proxy->userinfo).substr(colon + 1));
  }
  return choice;
}

}  // namespace

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  std::string h = ascii_lower(host);
  if (h.ends_with('.')) h.pop_back();
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry = ascii_lower(trim_unicode(no_proxy.substr(start, comma - start)));
    if (!entry.empty() && no_proxy_entry_matches(entry, h)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

Result<std::optional<ProxyChoice>> choose_proxy(const Url& target, const EnvLookup& env,
                                                const std::optional<MachineProxy>& machine) {
  std::string which;
  if (auto no_proxy = first_set(env, "no_proxy", "NO_PROXY", &which);
      no_proxy && no_proxy_matches(*no_proxy, target.host))
    return std::nullopt;
  std::optional<std::string> value =
      target.scheme == "https" ? first_set(env, "https_proxy", "HTTPS_PROXY", &which)
                               : first_set(env, "http_proxy", "HTTP_PROXY", &which);
  if (!value) value = first_set(env, "all_proxy", "ALL_PROXY", &which);
  if (value) {
    auto choice = parse_proxy(*value, which);
    if (!choice) return fail(choice.error());
    return std::optional<ProxyChoice>(std::move(*choice));
  }
  if (!machine) return std::nullopt;
  auto server = machine_proxy_server(target, *machine);
  if (!server) return std::nullopt;
  auto choice = parse_proxy(*server, kMachineProxyName);
  if (!choice) return fail(choice.error());
  return std::optional<ProxyChoice>(std::move(*choice));
}

}  // namespace varo
