/*
 * Judges a downloaded build from its computed digest, an optional published digest and the URL's
 * scheme, and words the refusal given for plain HTTP.
 */
#include "install/download/build_trust.h"

#include "core/text.h"
#include "core/url.h"

namespace varo {

bool sha256_matches(std::string_view published, std::string_view computed) {
  // An empty text is no digest: two of them agree on nothing.
  return !computed.empty() && published.size() == computed.size() &&
         ascii_lower(published) == ascii_lower(computed);
}

BuildTrust judge_build(std::string_view url, const std::optional<std::string>& published,
                       std::string_view computed_sha256) {
  if (published)
    return sha256_matches(*published, computed_sha256) ? BuildTrust::DigestMatch
                                                       : BuildTrust::DigestMismatch;
  return ascii_lower(url.substr(0, 8)) == "https://" ? BuildTrust::TlsOnly : BuildTrust::Unverifiable;
}

std::string plain_http_refusal(std::string_view url, std::string_view checksum_hint) {
  return "refusing to install " + std::string(url) +
         ": it was downloaded over plain HTTP and the server published no SHA-256 to verify it "
         "against, so nothing proves it is the server's build. " +
         std::string(checksum_hint) + " Aborting before any install action.";
}

}  // namespace varo
