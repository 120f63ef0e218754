// The signer of an Authenticode signature through crypt32: the PKCS#7 message is decoded, its
// one signer's certificate is taken from the message's own certificates, and the signature over
// the signed attributes is checked with that certificate's key. Trust in the certificate itself
// is not asked for: the caller compares it with a certificate it already trusts.
#include "platform/win/scoped_crypto.h"
#include "platform/win/win_system.h"

#include <cstring>
#include <vector>

#include "core/sha256.h"
#include "core/text.h"

namespace varo::win {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

Result<std::vector<BYTE>> message_param(HCRYPTMSG msg, DWORD param, std::string_view what) {
  DWORD size = 0;
  if (!CryptMsgGetParam(msg, param, 0, nullptr, &size))
    return fail("the signature's " + std::string(what) + " cannot be read: " + error_text(GetLastError()));
  std::vector<BYTE> data(size);
  if (!CryptMsgGetParam(msg, param, 0, data.data(), &size))
    return fail("the signature's " + std::string(what) + " cannot be read: " + error_text(GetLastError()));
  data.resize(size);
  return data;
}

std::string name_text(const CERT_NAME_BLOB& name) {
  CERT_NAME_BLOB copy = name;
  const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
  DWORD length = CertNameToStrW(X509_ASN_ENCODING, &copy, type, nullptr, 0);
  if (length <= 1) return "(unnamed)";
  std::wstring text(length, L'\0');
  length = CertNameToStrW(X509_ASN_ENCODING, &copy, type, text.data(), length);
  text.resize(length > 0 ? length - 1 : 0);
  return from_wide(text);
}

Result<std::string> encoded_public_key(CERT_PUBLIC_KEY_INFO& key) {
  DWORD size = 0;
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &key, nullptr, &size))
    return fail("the signer's public key cannot be encoded: " + error_text(GetLastError()));
  std::string out(size, '\0');
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &key, reinterpret_cast<BYTE*>(out.data()), &size))
    return fail("the signer's public key cannot be encoded: " + error_text(GetLastError()));
  out.resize(size);
  return out;
}

Result<ScopedCryptMessage> decoded(std::string_view message) {
  ScopedCryptMessage msg(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
  if (!msg) return fail("the PKCS#7 signature cannot be decoded: " + error_text(GetLastError()));
  if (!CryptMsgUpdate(msg.get(), reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size()),
                      TRUE))
    return fail("the PKCS#7 signature cannot be decoded: " + error_text(GetLastError()));
  return msg;
}

}  // namespace

Result<Pkcs7Signer> WinCodeSigning::pkcs7_signer(std::string_view message) {
  auto msg = decoded(message);
  if (!msg) return fail(std::move(msg.error()));
  auto count = message_param(msg->get(), CMSG_SIGNER_COUNT_PARAM, "signer count");
  if (!count) return fail(std::move(count.error()));
  if (count->size() != sizeof(DWORD) || *reinterpret_cast<const DWORD*>(count->data()) != 1)
    return fail("the signature does not have exactly one signer");
  auto signer_id = message_param(msg->get(), CMSG_SIGNER_CERT_INFO_PARAM, "signer");
  if (!signer_id) return fail(std::move(signer_id.error()));

  ScopedCertStore store(CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, msg->get()));
  if (!store) return fail("the signature's certificates cannot be read: " + error_text(GetLastError()));
  ScopedCertContext cert(CertGetSubjectCertificateFromStore(store.get(), kEncoding,
                                                            reinterpret_cast<PCERT_INFO>(signer_id->data())));
  if (!cert) return fail("the signature does not hold its signer's certificate: " + error_text(GetLastError()));

  PCERT_INFO info = cert.get()->pCertInfo;
  auto key = encoded_public_key(info->SubjectPublicKeyInfo);
  if (!key) return fail(std::move(key.error()));
  Pkcs7Signer signer;
  signer.subject.assign(reinterpret_cast<const char*>(info->Subject.pbData), info->Subject.cbData);
  signer.subject_text = name_text(info->Subject);
  signer.public_key = std::move(*key);
  signer.signature_valid = CryptMsgControl(msg->get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, info) != FALSE;
  return signer;
}

Result<bool> WinCodeSigning::verify_p256_signature(std::string_view public_key, std::string_view message,
                                                   std::string_view signature) {
  auto status_text = [](const char* what, NTSTATUS status) {
    return std::string(what) + " (NTSTATUS 0x" + to_hex_lower(static_cast<uint32_t>(status)) + ")";
  };
  if (public_key.size() != 64) return fail("a P-256 public key is 64 bytes, not " + std::to_string(public_key.size()));
  if (signature.size() != 64) return false;
  ScopedBCryptAlgorithm alg;
  NTSTATUS status = BCryptOpenAlgorithmProvider(alg.receive(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(status_text("the ECDSA P-256 provider cannot be opened", status));
  std::vector<BYTE> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, public_key.data(), 64);
  ScopedBCryptKey key;
  status = BCryptImportKeyPair(alg.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, key.receive(), blob.data(),
                               static_cast<ULONG>(blob.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(status_text("the P-256 public key cannot be imported", status));
  Sha256 hash;
  hash.update(message);
  std::string digest = hash.finish();
  if (digest.size() != 32) return fail("the SHA-256 of the signed bytes cannot be computed");
  std::string sig(signature);
  status = BCryptVerifySignature(key.get(), nullptr, reinterpret_cast<PUCHAR>(digest.data()),
                                 static_cast<ULONG>(digest.size()), reinterpret_cast<PUCHAR>(sig.data()),
                                 static_cast<ULONG>(sig.size()), 0);
  if (BCRYPT_SUCCESS(status)) return true;
  // STATUS_INVALID_SIGNATURE is the answer for a signature that does not verify; anything else
  // means the check itself did not happen.
  if (static_cast<uint32_t>(status) == 0xC000A000u) return false;
  return fail(status_text("the P-256 signature cannot be verified", status));
}

}  // namespace varo::win
