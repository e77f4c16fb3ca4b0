/*
 * Computes SHA-256 through Windows CNG. One algorithm provider is opened for the whole process and
 * reused. Each call creates its own hash object, feeds the bytes in chunks, finishes into a
 * 32-byte array and destroys the object. Any CNG failure ends the process through unavailable().
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/sha256.hpp"

namespace tarnel {
namespace {

[[noreturn]] void unavailable() {
  std::fputs("sandbox: SHA-256 is unavailable\n", stderr);
  std::abort();
}

BCRYPT_ALG_HANDLE sha256_provider() {
  // A function-local static is initialized once, even with concurrent callers, so the provider is
  // opened at the first hash and never closed.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      unavailable();
    }
    return handle;
  }();
  return provider;
}

}  // namespace

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
    unavailable();
  }
  // BCryptHashData takes at most 4 GiB at a time.
  bool ok = true;
  while (ok && !bytes.empty()) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), ULONG_MAX));
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    ok = BCRYPT_SUCCESS(BCryptHashData(hash, data, chunk, 0));
    bytes.remove_prefix(chunk);
  }
  std::array<unsigned char, 32> digest{};
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), digest.size(), 0));
  BCryptDestroyHash(hash);
  if (!ok) unavailable();
  return digest;
}

}  // namespace tarnel
