/*
 * Wraps the platform byte reader: a read error passes through unchanged, and bytes that are not
 * valid UTF-8 become one fixed error text.
 */
#include "platform/files.hpp"

#include "text/unicode.hpp"

namespace tarnel {

tl::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (bytes && !unicode::is_valid_utf8(*bytes)) {
    return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return bytes;
}

}  // namespace tarnel
