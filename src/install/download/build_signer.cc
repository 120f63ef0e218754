/*
 * Reads an Authenticode signature from a PE file, verifies it in stages and compares its signer
 * with the running installer's. read_signature reads the certificate table, and verified_signer
 * parses the PKCS#7, asks the system for the signer and checks the digests before it trusts the
 * system's verdict. installer_signer applies this to the program's own image, and check_signed_by
 * to a file by path, where it also requires the same subject and key. The loopback test and the
 * warning decide when a plain-http run is left with nothing to authenticate its build.
 */
#include "install/download/build_signer.h"

#include <memory>

#include "core/sha256.h"
#include "core/text.h"
#include "core/url.h"
#include "install/download/authenticode.h"

namespace varo {

namespace {

struct ReadSignature {
  SignedPe pe;
  uint64_t size = 0;
  std::unique_ptr<ReadableFile> file;
};

// Takes the open result itself so that an open failure passes through unchanged; the size is read
// because the digest needs it, and a file with no certificate table gives nullopt rather than an
// error.
Result<std::optional<ReadSignature>> read_signature(Result<std::unique_ptr<ReadableFile>> file) {
  if (!file) return fail(std::move(file.error()));
  auto size = (*file)->size();
  if (!size) return fail(std::move(size.error()));
  auto pe = read_signed_pe(**file);
  if (!pe) return fail(std::move(pe.error()));
  if (!*pe) return std::nullopt;
  return ReadSignature{std::move(**pe), *size, std::move(*file)};
}

// Keeps the subject, its text and the public key; the validity flag is dropped because only
// verified signers reach here.
CodeSigner signer_of(Pkcs7Signer&& signer) {
  return CodeSigner{std::move(signer.subject), std::move(signer.subject_text), std::move(signer.public_key)};
}

Status check_digests(ReadSignature& read, const AuthenticodeContent& content) {
  // Both the file digest and the signer's digest must be SHA-256, since SHA-256 is the only digest
  // recomputed below.
  if (content.file_digest_algorithm != kSha256Oid || content.signer_digest_algorithm != kSha256Oid)
    return fail("its Authenticode signature does not use SHA-256, the only digest this installer checks");
  auto computed = authenticode_sha256(*read.file, read.size, read.pe.table);
  if (!computed) return fail(computed.error().context("its Authenticode digest cannot be computed"));
  if (*computed != content.file_digest)
    return fail("its Authenticode signature does not verify: the file's digest " + *computed +
                " is not the signed digest " + content.file_digest + " (the file was changed after it was signed)");
  // The messageDigest attribute must equal the SHA-256 of the SpcIndirectDataContent octets, which
  // ties the signed attributes to the file digest checked above.
  if (sha256_hex(content.signed_content) != content.message_digest)
    return fail("its Authenticode signature does not verify: the signed attributes do not cover the signed digest");
  return {};
}

// The signer of a signature that verifies: the file's digest, the signed attributes over it,
// and the signer's own signature over those.
Result<Pkcs7Signer> verified_signer(System& sys, ReadSignature& read) {
  auto content = parse_authenticode(read.pe.pkcs7);
  if (!content) return fail(std::move(content.error()));
  // Both parses run before any digest is compared, so a malformed message is reported as
  // unreadable. The system's verdict on the signature counts only after the file and attribute
  // digests match.
  auto found = sys.signing.pkcs7_signer(read.pe.pkcs7);
  if (!found) return fail(found.error().context("its Authenticode signature cannot be read"));
  if (auto digests = check_digests(read, *content); !digests) return fail(std::move(digests.error()));
  if (!found->signature_valid)
    return fail("its Authenticode signature does not verify: the signature of " + found->subject_text +
                " over the signed digest is invalid");
  return found;
}

}  // namespace

Result<std::optional<CodeSigner>> installer_signer(System& sys) {
  // Through the one handle the program holds on its own file, which nobody can replace while
  // it runs: a signature read by path could be another file's.
  auto read = read_signature(sys.signing.open_own_image());
  if (!read) return fail(read.error().context("reading the installer's own signature"));
  // An unsigned installer is not an error: callers read nullopt as having no signer to hold builds
  // to.
  if (!*read) return std::nullopt;
  auto signer = verified_signer(sys, **read);
  if (!signer)
    return fail("the installer's own file is damaged or was changed after it was signed: " + signer.error().one_line() +
                "; download the installer again");
  return signer_of(std::move(*signer));
}

Status check_signed_by(System& sys, std::string_view path, const CodeSigner& signer) {
  auto read = read_signature(sys.files.open_read(path));
  if (!read) return fail(read.error().context("its Authenticode signature cannot be read"));
  if (!*read) return fail("it carries no Authenticode signature");
  auto found = verified_signer(sys, **read);
  if (!found) return fail(std::move(found.error()));
  // Subject and public key must both match, so a certificate with the same subject but another key
  // is still refused.
  if (found->subject != signer.subject)
    return fail("it is signed by " + found->subject_text + ", another signer");
  if (found->public_key != signer.public_key)
    return fail("it is signed by " + found->subject_text + " with another key than the installer's");
  return {};
}

Result<std::optional<std::string>> check_build_signer(System& sys, std::string_view path, std::string_view what) {
  auto signer = installer_signer(sys);
  if (!signer)
    return fail(signer.error().context(std::string(what) + " cannot be checked against the installer's signer"));
  // With no installer signer, every build is accepted and no signer name is returned.
  if (!*signer) return std::nullopt;
  if (auto checked = check_signed_by(sys, path, **signer); !checked) {
    return fail(std::string(what) + " is refused: " + checked.error().one_line() +
                "; this installer is signed by " + (*signer)->subject_text +
                " and installs only agent builds signed by the same signer");
  }
  return (*signer)->subject_text;
}

bool is_loopback_server(std::string_view server_url) {
  auto url = parse_url(server_url);
  if (!url) return false;
  if (url->host == "localhost" || url->host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad; anything else (a name, an octal form) is not trusted.
  std::string_view host = url->host;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::optional<std::string> unauthenticated_build_warning(System& sys, std::string_view server_url) {
  if (!ascii_lower(server_url).starts_with("http://") || is_loopback_server(server_url)) return std::nullopt;
  auto signer = installer_signer(sys);
  // A signed installer and an unreadable signature both give nullopt, so only an installer with no
  // signature warns.
  if (!signer || *signer) return std::nullopt;
  return "WARNING: nothing authenticates the agent build this run installs: this installer is not signed "
         "and " + display_url(server_url) + " is plain http://, so the SHA-256 the build is checked against "
         "comes from the same unauthenticated server. Production installers must be signed or use an "
         "https:// server URL.";
}

}  // namespace varo
