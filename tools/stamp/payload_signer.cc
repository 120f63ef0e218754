#include "payload_signer.h"

#include "startup/payload_signature.h"

#ifndef _WIN32
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>
#endif

namespace varo::stamp {

#ifdef _WIN32

bool can_sign_payloads() { return false; }

Result<std::string> sign_message(std::string_view, std::string_view) {
  return fail("this build of varo-stamp cannot sign (it is built without OpenSSL); sign with the Linux build of "
              "varo-stamp");
}

#else

namespace {

template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG_free>>;

// No passphrase prompt: an encrypted key fails to load instead of waiting on a terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

}  // namespace

bool can_sign_payloads() { return true; }

Result<std::string> sign_message(std::string_view private_key_pem, std::string_view message) {
  Bio bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  if (!key) return fail("the signing key is not an unencrypted PEM private key");
  char group[64] = {};
  size_t group_length = 0;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_length) != 1 ||
      std::strcmp(group, "prime256v1") != 0)
    return fail("the signing key is not an ECDSA key on the P-256 curve (prime256v1)");

  DigestContext ctx(EVP_MD_CTX_new());
  size_t der_length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return fail("signing failed");
  std::string der(der_length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return fail("signing failed");
  // OpenSSL writes the DER form; installers verify the fixed-size r || s that BCrypt takes.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  Signature sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_length)));
  if (!sig) return fail("signing failed");
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32)
    return fail("signing failed");
  return encode_payload_signature(raw);
}

#endif

Result<std::string> sign_payload(std::string_view private_key_pem, const Payload& payload) {
  return sign_message(private_key_pem, payload_signed_bytes(payload));
}

}  // namespace varo::stamp
