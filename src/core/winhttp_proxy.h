// The machine-wide WinHTTP proxy setting (`netsh winhttp set proxy`) read the way WinHTTP reads
// it: a server list that may name one proxy per scheme, and a bypass list with wildcards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/url.h"

namespace varo {

// The setting as WinHttpGetDefaultProxyConfiguration gives it.
struct MachineProxy {
  std::string servers;  // "host:port", or per scheme: "http=host:port;https=host:port"
  std::string bypass;   // "<local>;*.corp.example;10.*"
};

// Where a proxy from the setting came from, as messages name it.
inline constexpr const char* kMachineProxyName = "the WinHTTP proxy setting";

// The server entry that serves the target ("host:port", possibly "http://host:port"), or
// nullopt when the bypass list names the target or no entry serves its scheme. An entry for
// the target's scheme ("https=...") beats one for every scheme; entries for other schemes
// (socks=, ftp=) never apply.
std::optional<std::string> machine_proxy_server(const Url& target, const MachineProxy& setting);

// WinHTTP bypass semantics: entries separated by ";", "," or white space; "*" matches any run
// of characters; "<local>" matches host names without a dot; an entry may carry a scheme
// ("http://*.corp") and a port, which then must match too. As on Windows, localhost, loopback,
// 127.0.0.1 and [::1] are bypassed without being listed unless the list says "<-loopback>".
// Case-insensitive.
bool winhttp_bypass_matches(std::string_view bypass, const Url& target);

}  // namespace varo
