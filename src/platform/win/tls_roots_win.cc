// The HTTP client trusts only the roots compiled into the program. WinHTTP is told to ignore
// "unknown authority" (it would consult the Windows store), and this check then rebuilds the
// chain with the built-in roots and accepts it only if it ends at one of them. Chain engines
// with an exclusive root store would be the direct way, but Wine rejects them (E_INVALIDARG).
#include "platform/win/tls_roots_win.h"

#include <wincrypt.h>

#include <algorithm>
#include <cstring>

#include "platform/win/embedded_roots.h"
#include "platform/win/scoped_crypto.h"
#include "platform/win/win_system.h"

namespace varo::win {

namespace {

// Built once; read-only afterwards. Certificates Windows cannot parse are left out.
HCERTSTORE root_store() {
  static HCERTSTORE store = [] {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (s)
      for (const DerCertificate& root : embedded_roots())
        CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, root.data,
                                         static_cast<DWORD>(root.size), CERT_STORE_ADD_ALWAYS,
                                         nullptr);
    return s;
  }();
  return store;
}

bool is_embedded_root(PCCERT_CONTEXT cert) {
  return std::ranges::any_of(embedded_roots(), [&](const DerCertificate& root) {
    return root.size == cert->cbCertEncoded &&
           std::memcmp(root.data, cert->pbCertEncoded, root.size) == 0;
  });
}

std::string chain_error_text(DWORD status) {
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "certificate has expired or is not yet valid";
  if (status & CERT_TRUST_IS_REVOKED) return "certificate has been revoked";
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature is invalid";
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "certificate is not valid for server authentication";
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return "certificate chain is incomplete";
  char text[64];
  std::snprintf(text, sizeof text, "certificate chain error 0x%08lx", static_cast<unsigned long>(status));
  return text;
}

std::string policy_error_text(DWORD error, std::string_view host) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return "certificate is not valid for " + std::string(host);
    case static_cast<DWORD>(CERT_E_EXPIRED): return "certificate has expired or is not yet valid";
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING): return "certificate is not issued by a trusted authority";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE): return "certificate is not valid for server authentication";
    default: return "certificate rejected: " + error_text(error);
  }
}

}  // namespace

bool has_server_certificate(HINTERNET request) {
  ScopedCertContext cert;
  DWORD size = sizeof(PCCERT_CONTEXT);
  return WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, cert.receive(), &size) && cert;
}

std::optional<std::string> untrusted_server_certificate(HINTERNET request, std::string_view host) {
  ScopedCertContext cert;
  DWORD size = sizeof(PCCERT_CONTEXT);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, cert.receive(), &size) || !cert)
    return "the server's certificate could not be read: " + error_text(GetLastError());

  HCERTSTORE roots = root_store();
  if (!roots) return "the built-in root authorities could not be loaded";
  ScopedCertStore extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!extra) return "certificate store error: " + error_text(GetLastError());
  CertAddStoreToCollection(extra.get(), roots, 0, 0);
  // The intermediates the server sent travel in the certificate's own store.
  if (cert.get()->hCertStore) CertAddStoreToCollection(extra.get(), cert.get()->hCertStore, 0, 0);

  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  ScopedCertChain chain;
  // Cache-only retrieval: the check never goes to the network for missing certificates.
  if (!CertGetCertificateChain(nullptr, cert.get(), nullptr, extra.get(), &para,
                               CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, chain.receive()))
    return "certificate chain could not be built: " + error_text(GetLastError());
  if (chain.get()->cChain < 1 || chain.get()->rgpChain[0]->cElement < 1) return "certificate chain is empty";

  const CERT_SIMPLE_CHAIN* simple = chain.get()->rgpChain[0];
  if (!is_embedded_root(simple->rgpElement[simple->cElement - 1]->pCertContext))
    return std::string("certificate is not issued by a trusted authority");
  // The only tolerated complaint is the one about the root not being in the Windows store.
  DWORD status = chain.get()->TrustStatus.dwErrorStatus & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  if (status) return chain_error_text(status);

  std::wstring server_name = to_wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = server_name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict))
    return "certificate policy check failed: " + error_text(GetLastError());
  if (verdict.dwError) return policy_error_text(verdict.dwError, host);
  return std::nullopt;
}

}  // namespace varo::win
