/*
 * Computes SHA-256 with OpenSSL's one-shot EVP_Digest, and aborts the process with a stderr line
 * if the digest fails or is not 32 bytes long.
 */
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "network/sha256.hpp"

namespace tarnel {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    std::fputs("sandbox: SHA-256 is unavailable\n", stderr);
    std::abort();
  }
  return digest;
}

}  // namespace tarnel
