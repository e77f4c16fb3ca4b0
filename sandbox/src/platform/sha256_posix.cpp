// libcrypto's direct SHA-256 functions, not EVP: EVP_sha256 brings in the provider machinery and
// every algorithm of the default provider. Linked statically, that is some 17 000 relocations the
// loader applies at every start of this program, decision log or not. The direct functions are
// deprecated but remain in OpenSSL 3; they hash the same bytes with the same assembly.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "platform/sha256.hpp"

namespace tarnel {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  static_assert(SHA256_DIGEST_LENGTH == 32);
  std::array<unsigned char, 32> digest{};
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1 || SHA256_Update(&context, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(digest.data(), &context) != 1) {
    std::fputs("sandbox: SHA-256 is unavailable\n", stderr);
    std::abort();
  }
  return digest;
}

}  // namespace tarnel
