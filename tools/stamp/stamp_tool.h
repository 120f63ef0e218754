// varo-stamp: writes, shows and strips the payload footer of an installer copy, refusing
// payloads the installer would ignore. The enrollment key is never printed.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "startup/payload.h"

namespace varo::stamp {

// Checks a payload the way the installer will read it: strict JSON, server and key not empty
// after trimming, a support mode the installer accepts.
Result<Payload> validate_payload_json(std::string_view json);
// `json` with a "signature" member made with the portal's private key (PEM) over its settings;
// the payload must be valid and not signed yet.
Result<std::string> sign_payload_json(std::string_view json, std::string_view private_key_pem);
// version.json with the portal's signed metadata for `role` ("current" or "previous"): its
// "sha256", "version" and "expires" are checked the way installers read them, then "role" and
// "signature" are set (replacing earlier ones, so a portal can sign again before expiry).
Result<std::string> sign_version_json(std::string_view json, std::string_view role, std::string_view private_key_pem);
// strip_payload_footer, which places a signed executable's footer inside its signature, in the
// tool's words: a footer whose length cannot be right is reported as damaged.
Result<std::string> strip_footer(std::string_view file_bytes);
// The executable (any existing footer replaced) with `json` as its footer.
Result<std::string> stamp_bytes(std::string_view file_bytes, std::string_view json);
// The lines `show` prints, with the key masked.
std::string describe_payload(const Payload& payload);
// The line `show` adds for a signed file: whether its certificate table holds the footer.
// Empty for an unsigned file.
std::string describe_signature(std::string_view file_bytes);

// The SHA-256 of the program as built, the same for the build and every stamped or signed copy
// of it: the footer stripped, then the digest Authenticode signs (the checksum, the security
// directory entry and the certificate table left out; a file without a signature padded with
// zeros to a multiple of 8 bytes, as signing pads it). Lower-case hex.
Result<std::string> program_digest(std::string_view file_bytes);

// The whole tool: args without the program name. Returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace varo::stamp
