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
// A signed executable keeps its Authenticode signature: the footer goes inside the signature's
// certificate table (which ends the file), behind zero padding that keeps the table 8-byte
// aligned, and the table's and its last certificate's lengths grow by as much. It is still the
// file's last bytes, so the installer reads it the same way.
inline constexpr uint64_t signed_footer_padding(uint64_t json_length) { return (8 - json_length % 8) % 8; }

// The executable without its footer, byte for byte what was stamped; unchanged when it has
// none. A footer whose length field cannot be right, or a signature whose certificate table
// cannot be read, is an error: there is no telling where the executable ends.
Result<std::string> strip_footer(std::string_view file_bytes);
// The executable (any existing footer replaced) with `json` as its footer.
Result<std::string> stamp_bytes(std::string_view file_bytes, std::string_view json);
// The lines `show` prints, with the key masked.
std::string describe_payload(const Payload& payload);
// The line `show` adds for a signed file: whether its certificate table holds the footer.
// Empty for an unsigned file.
std::string describe_signature(std::string_view file_bytes);

// The whole tool: args without the program name. Returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace varo::stamp
