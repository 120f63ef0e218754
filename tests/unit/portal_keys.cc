#include "portal_keys.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "payload_signer.h"

namespace varo::testing {

std::string key_file(const std::string& name) {
  std::ifstream in(std::string(VARO_TEST_KEYS_DIR) + "/" + name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) ADD_FAILURE() << "test key missing: " << name;
  return text;
}

// The public half of a test key pair as a build carries it.
PayloadKey public_key(const std::string& name) {
  const std::string pem = key_file("portal-test-" + name + ".pub.pem");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  PayloadKey out;
  unsigned char point[65] = {};
  size_t length = 0;
  if (!key || EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
      length != 65 || point[0] != 4) {
    ADD_FAILURE() << "test key unreadable: " << name;
  } else {
    std::copy(point + 1, point + 65, out.xy.begin());
  }
  EVP_PKEY_free(key);
  return out;
}

std::string signature_by(const std::string& name, const Payload& payload) {
  auto signature = stamp::sign_payload(key_file("portal-test-" + name + ".key.pem"), payload);
  if (!signature) ADD_FAILURE() << signature.error().message();
  return signature.value_or("");
}

}  // namespace varo::testing
