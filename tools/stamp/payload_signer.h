// The portal's side of payload signatures: varo-stamp signs the four settings with the portal's
// ECDSA P-256 private key so that installers built with the matching public key take them.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "startup/payload.h"

namespace varo::stamp {

// Whether this build of varo-stamp can sign: the Linux build signs with OpenSSL; the Windows
// build has no OpenSSL to link and cannot.
bool can_sign_payloads();

// The text of the footer's "signature" member for `payload`, signed with the private key in
// `private_key_pem` (PEM, PKCS#8 or SEC 1, unencrypted, on the P-256 curve). An error names
// what is wrong with the key; it never quotes the key.
Result<std::string> sign_payload(std::string_view private_key_pem, const Payload& payload);
// The same signature (the member's base64 text) over any message: the signed build metadata.
Result<std::string> sign_message(std::string_view private_key_pem, std::string_view message);

}  // namespace varo::stamp
