// Owners for CNG (BCrypt) and CryptoAPI handles: hashes, keys, certificates, stores, messages.
#pragma once

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include "platform/win/scoped_handle.h"

namespace varo::win {

namespace scoped_detail {
// A plain function of the program's own, so that NullInvalidTraits can take its address as a
// template argument; the status it returns is dropped, as are those of the closers below. A
// provider's hashes and keys should be destroyed before the provider is closed.
inline void close_algorithm(BCRYPT_ALG_HANDLE h) { BCryptCloseAlgorithmProvider(h, 0); }
inline void destroy_hash(BCRYPT_HASH_HANDLE h) { BCryptDestroyHash(h); }
inline void destroy_crypt_key(BCRYPT_KEY_HANDLE k) { BCryptDestroyKey(k); }
// Releases one reference: a context duplicated elsewhere stays usable until its last owner frees
// it.
inline void free_certificate(PCCERT_CONTEXT c) { CertFreeCertificateContext(c); }
// Flags 0 do not force the store shut, so certificate contexts still held from it keep working,
// and the store's memory is freed with the last of them.
inline void close_store(HCERTSTORE s) { CertCloseStore(s, 0); }
inline void free_chain(PCCERT_CHAIN_CONTEXT c) { CertFreeCertificateChain(c); }
inline void close_message(HCRYPTMSG m) { CryptMsgClose(m); }
}  // namespace scoped_detail

using BCryptAlgorithmTraits = NullInvalidTraits<BCRYPT_ALG_HANDLE, scoped_detail::close_algorithm>;
using ScopedBCryptAlgorithm = ScopedHandle<BCryptAlgorithmTraits>;
using BCryptHashTraits = NullInvalidTraits<BCRYPT_HASH_HANDLE, scoped_detail::destroy_hash>;
using ScopedBCryptHash = ScopedHandle<BCryptHashTraits>;
using BCryptKeyTraits = NullInvalidTraits<BCRYPT_KEY_HANDLE, scoped_detail::destroy_crypt_key>;
using ScopedBCryptKey = ScopedHandle<BCryptKeyTraits>;

using CertContextTraits = NullInvalidTraits<PCCERT_CONTEXT, scoped_detail::free_certificate>;
using ScopedCertContext = ScopedHandle<CertContextTraits>;
using CertStoreTraits = NullInvalidTraits<HCERTSTORE, scoped_detail::close_store>;
using ScopedCertStore = ScopedHandle<CertStoreTraits>;
using CryptMessageTraits = NullInvalidTraits<HCRYPTMSG, scoped_detail::close_message>;
using ScopedCryptMessage = ScopedHandle<CryptMessageTraits>;
using CertChainTraits = NullInvalidTraits<PCCERT_CHAIN_CONTEXT, scoped_detail::free_chain>;
using ScopedCertChain = ScopedHandle<CertChainTraits>;

}  // namespace varo::win
