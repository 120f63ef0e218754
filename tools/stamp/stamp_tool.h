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
// The executable without its footer; unchanged when it has none. A footer whose length
// field cannot be right is an error: there is no telling where the executable ends.
Result<std::string> strip_footer(std::string_view file_bytes);
// The executable (any existing footer replaced) with `json` appended as its footer.
Result<std::string> stamp_bytes(std::string_view file_bytes, std::string_view json);
// The lines `show` prints, with the key masked.
std::string describe_payload(const Payload& payload);

// The whole tool: args without the program name. Returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace varo::stamp
