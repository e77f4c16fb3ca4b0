#pragma once
// SHA-256 (FIPS 180-4) by the platform's own provider: OpenSSL's libcrypto, or Windows CNG.
#include <array>
#include <string_view>

namespace tarnel {

// The digest of the bytes. A provider that cannot hash ends the process: it would mean a broken
// installation, and a log without its digests would be wrong, not merely incomplete.
std::array<unsigned char, 32> sha256(std::string_view bytes);

}  // namespace tarnel
