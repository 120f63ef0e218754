// A signed installer installs only agent builds signed by its own signer. Over plain HTTP the
// published digest comes from the same server as the build, and the footer that names the
// server lies outside the installer's signature: only the signer ties a build to whoever
// signed the installer. An unsigned installer has no signer to hold builds to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/ports.h"

namespace varo {

struct CodeSigner {
  std::string subject;       // DER
  std::string subject_text;  // for messages
  std::string public_key;    // DER SubjectPublicKeyInfo
};

// The running installer's signer; nullopt when it carries no Authenticode signature. An error
// when it carries one that cannot be read: there is then no telling which builds it trusts.
Result<std::optional<CodeSigner>> installer_signer(System& sys);

// Checks that the file at `path` carries a valid Authenticode signature by `signer`: a SHA-256
// file digest that matches the file, signed attributes that cover that digest, a signature
// that verifies with the signing certificate's key, and that certificate's subject and public
// key equal to the signer's. The error says which check failed ("it carries no Authenticode
// signature", "its Authenticode signature does not verify: ...", "it is signed by ...").
Status check_signed_by(System& sys, std::string_view path, const CodeSigner& signer);

// Refuses the build at `path` (named `what` in the message) unless it is signed by the
// installer's own signer; accepts any build when the installer is unsigned. The error reads
// "{what} is refused: {reason}; this installer is signed by {subject} and installs only agent
// builds signed by the same signer". The signer's name when the build was checked.
Result<std::optional<std::string>> check_build_signer(System& sys, std::string_view path, std::string_view what);

// Whether `server_url` names this machine (localhost, 127.0.0.0/8, [::1]): a test portal, not
// one a network could stand in for.
bool is_loopback_server(std::string_view server_url);
// The warning a run gives when nothing authenticates the build it will install: the installer
// is unsigned (no signer to hold the build to) and the server is plain http:// on another
// machine (the published SHA-256 comes from the same unauthenticated server). nullopt otherwise,
// and when the installer's own signature cannot be read (the download refuses then).
std::optional<std::string> unauthenticated_build_warning(System& sys, std::string_view server_url);

}  // namespace varo
