#include "core/winhttp_proxy.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace varo {

namespace {

std::vector<std::string> split_list(std::string_view list, std::string_view separators) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find_first_of(separators, start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) items.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// "*" stands for any run of characters, nothing else is special.
bool wildcard_matches(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_implicit_loopback(std::string_view host) {
  return host == "localhost" || host == "loopback" || host == "127.0.0.1" || host == "[::1]";
}

bool bypass_entry_matches(std::string entry, const Url& target) {
  if (entry == "<local>")
    return target.host.find('.') == std::string::npos && !target.host.starts_with('[');
  if (size_t sep = entry.find("://"); sep != std::string::npos) {
    if (entry.substr(0, sep) != target.scheme) return false;
    entry.erase(0, sep + 3);
  }
  std::string host = entry, port;
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    host = entry.substr(0, close + 1);
    if (entry.size() > close + 2 && entry[close + 1] == ':') port = entry.substr(close + 2);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    host = entry.substr(0, entry.find(':'));
    port = entry.substr(entry.find(':') + 1);
  } else if (entry.find(':') != std::string::npos) {
    host = "[" + entry + "]";  // a bare IPv6 address
  }
  if (!port.empty() && !wildcard_matches(port, std::to_string(target.port))) return false;
  return wildcard_matches(host, target.host);
}

}  // namespace

bool winhttp_bypass_matches(std::string_view bypass, const Url& target) {
  bool implicit_loopback = true;
  bool listed = false;
  for (const std::string& item : split_list(bypass, "; \t\r\n,")) {
    std::string entry = ascii_lower(item);
    if (entry == "<-loopback>") implicit_loopback = false;
    else if (bypass_entry_matches(entry, target)) listed = true;
  }
  return listed || (implicit_loopback && is_implicit_loopback(target.host));
}

std::optional<std::string> machine_proxy_server(const Url& target, const MachineProxy& setting) {
  std::optional<std::string> for_scheme, for_all;
  for (const std::string& item : split_list(setting.servers, "; \t\r\n")) {
    size_t equals = item.find('=');
    size_t sep = item.find("://");
    if (equals != std::string::npos && (sep == std::string::npos || equals < sep)) {
      if (ascii_lower(item.substr(0, equals)) == target.scheme && !for_scheme)
        for_scheme = item.substr(equals + 1);
    } else if (!for_all) {
      for_all = item;
    }
  }
  std::optional<std::string> server = for_scheme ? for_scheme : for_all;
  if (!server || server->empty() || winhttp_bypass_matches(setting.bypass, target)) return std::nullopt;
  return server;
}

}  // namespace varo
