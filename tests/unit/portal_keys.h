// The test portal key pairs of tests/keys, for tests that sign payloads the way the portal does.
#pragma once

#include <string>

#include "startup/payload.h"
#include "startup/payload_signature.h"

namespace varo::testing {

// The text of tests/keys/<name>.
std::string key_file(const std::string& name);
// The public half of tests/keys/portal-test-<name> as a build carries it.
PayloadKey public_key(const std::string& name);
// The "signature" member for `payload` made with tests/keys/portal-test-<name>.
std::string signature_by(const std::string& name, const Payload& payload);

}  // namespace varo::testing
