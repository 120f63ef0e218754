// Which proxy a request goes through. The conventional environment variables come first:
// NO_PROXY, then the scheme's own variable (HTTP_PROXY or HTTPS_PROXY), then ALL_PROXY; the
// lower-case spelling wins over the upper-case one where the environment tells them apart.
// When none of them applies, the machine-wide WinHTTP proxy (`netsh winhttp set proxy`) does,
// the way corporate machines are set up; without that either, the connection is direct.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/url.h"
#include "core/winhttp_proxy.h"

namespace varo {

struct ProxyChoice {
  std::string variable;  // the variable it came from, for messages
  std::string host;      // as WinHTTP takes it (IPv6 in brackets)
  uint16_t port = 0;
  std::string username;  // percent-decoded
  std::string password;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// nullopt: connect directly. An error: the chosen variable or setting does not name a usable
// HTTP proxy. A NO_PROXY that names the host means direct, whatever the machine setting says.
Result<std::optional<ProxyChoice>> choose_proxy(const Url& target, const EnvLookup& env,
                                                const std::optional<MachineProxy>& machine = std::nullopt);

// NO_PROXY semantics: comma-separated entries; "*" matches every host; a domain matches itself
// and its subdomains (a leading "." or "*." is allowed); an IP address matches itself; an IPv4
// CIDR block ("10.0.0.0/8") matches its addresses. Case-insensitive; a port in an entry is ignored.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace varo
