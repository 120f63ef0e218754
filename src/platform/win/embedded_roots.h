// The root certification authorities the HTTP client trusts: compiled in at build time from
// the reviewed set roots/public-roots.pem (scripts/embed_roots.py), plus a test authority only when the
// build was configured with VARO_TEST_ROOT_CA. The Windows certificate store is never consulted.
#pragma once

#include <cstddef>
#include <span>

namespace varo::win {

struct DerCertificate {
  const unsigned char* data;
  size_t size;
};

std::span<const DerCertificate> embedded_roots();

}  // namespace varo::win
