// Checking an HTTPS server's certificate against the built-in roots only.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string>
#include <string_view>

namespace varo::win {

// Takes the server certificate of a request that has received its response (or failed its
// TLS handshake) and checks it: a chain whose top is byte-equal to a built-in root, no chain
// error but the untrusted-root bit the Windows store gives it, and the SSL policy for `host`.
// nullopt when trusted, otherwise why not ("certificate has expired", ...).
std::optional<std::string> untrusted_server_certificate(HINTERNET request, std::string_view host);
// Whether the request holds the server's certificate (after a failed handshake it may not).
bool has_server_certificate(HINTERNET request);

}  // namespace varo::win
